#!/usr/bin/python3
"""Holds the card in a reader inside a PC/SC transaction of its own, as
another program on the desktop may, until it is sent SIGTERM.

    hold_card.py READER READY_FILE

Writes READY_FILE once the transaction has begun; at SIGTERM it ends the
transaction and lets the card go.
"""

import signal
import sys

from smartcard import scard


def main():
    reader, ready = sys.argv[1], sys.argv[2]
    rv, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    if rv != scard.SCARD_S_SUCCESS:
        return 1
    rv, card, _ = scard.SCardConnect(context, reader, scard.SCARD_SHARE_SHARED,
                                     scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    if rv != scard.SCARD_S_SUCCESS:
        return 1
    if scard.SCardBeginTransaction(card) != scard.SCARD_S_SUCCESS:
        return 1
    with open(ready, "w") as f:
        f.write("held\n")
    signal.sigwait({signal.SIGTERM})
    scard.SCardEndTransaction(card, scard.SCARD_LEAVE_CARD)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(context)
    return 0


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    sys.exit(main())

// One PC/SC reader through which the services relay resets and APDUs to the
// card, beside the PKCS#11 module. It connects lazily, remembers the card
// handle and the negotiated protocol, and lets everything go when destroyed.
#pragma once

#include <winscard.h>

#include <chrono>
#include <string>

class CPcscReader
{
public:
    CPcscReader(const std::string &readerName, DWORD scope);
    ~CPcscReader();
    CPcscReader(const CPcscReader &) = delete;
    CPcscReader &operator=(const CPcscReader &) = delete;

    // Connects, or reconnects an existing connection without touching the
    // card (SCARD_LEAVE_CARD). A failed connect leaves no context behind.
    LONG connect();
    // Sends one APDU, connecting first when not connected; the protocol
    // control information follows the negotiated protocol.
    LONG transmit(const unsigned char *command, DWORD commandLength, unsigned char *response,
                  DWORD *responseLength);
    // Drops the card handle and the context; harmless when there are none.
    void disconnect();
    // Begins a transaction on the card, connecting first when there is no
    // card handle (as connect() does), and waits at most `bound` while
    // another program holds the card in a transaction of its own: pcscd
    // holds back both the connection and the transaction meanwhile, and
    // PC/SC's calls wait without end and keep their context busy. They run
    // on a thread of their own; when the bound passes, that thread keeps the
    // context and the card handle and, once the calls return, ends whatever
    // they began and releases both. The reader is then without a connection,
    // *timedOut is set and the result is SCARD_E_TIMEOUT. Otherwise the
    // result is that of the connection or of the transaction call.
    LONG beginTransaction(std::chrono::milliseconds bound, bool *timedOut);

    std::string m_readerName;
    SCARDHANDLE m_hCard = 0;
    SCARDCONTEXT m_hContext = 0;
    DWORD m_dwActiveProtocol = 0;
    DWORD m_dwScope;
};

/*
 * Runs command sequences on a reader's card inside a PC/SC transaction, connecting on demand,
 * selecting the token applet and, when asked, opening the contactless channel before the body. Run
 * sends one command within such a sequence and reports a card reset by throwing ResetSeen.
 * WithCard catches it, reconnects and reruns the whole body, so Run must only be called from
 * inside WithCard. The reader's connected and checkChannel flags and its tokens' login states
 * change here.
 */
#include "card_sequence.h"

#include <chrono>
#include <thread>

#include "readers.h"

namespace eidkd {

namespace {

struct ResetSeen { };

constexpr DWORD kProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// Picks up a card that another application reset: unseen, and logged out.
void Reconnect(Reader &r)
{
    // SCARD_LEAVE_CARD keeps the card powered; checkChannel makes the next sequence check the
    // contactless state again.
    SCardReconnect(r.handle, SCARD_SHARE_SHARED, kProtocols, SCARD_LEAVE_CARD, &r.protocol);
    r.checkChannel = true;
    for (auto &t : r.tokens)
        t.login = Login::None;
}

} // namespace

CK_RV LinkError(LinkResult lr)
{
    // Reset and Error both become CKR_DEVICE_ERROR here.
    switch (lr) {
    case LinkResult::Ok:
        return CKR_OK;
    case LinkResult::Removed:
        return CKR_DEVICE_REMOVED;
    default:
        return CKR_DEVICE_ERROR;
    }
}

CK_RV WithCard(Reader &r, const std::function<CK_RV(CardLink &)> &body, bool openChannel)
{
    if (!r.present)
        return CKR_DEVICE_REMOVED;
    const int kAttempts = 4;
    // Four tries in all; once they are used up the result is CKR_DEVICE_ERROR.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!r.connected) {
            LONG rc = SCardConnect(g_ctx, r.name.c_str(), SCARD_SHARE_SHARED, kProtocols, &r.handle,
                                   &r.protocol);
            if (rc != SCARD_S_SUCCESS) {
                Trace("SCardConnect: 0x%08lX", static_cast<unsigned long>(rc));
                return FromPcsc(rc) == LinkResult::Removed ? CKR_DEVICE_REMOVED : CKR_DEVICE_ERROR;
            }
            r.connected = true;
            r.checkChannel = true;
        }
        LONG rc = SCardBeginTransaction(r.handle);
        if (rc != SCARD_S_SUCCESS)
            Trace("SCardBeginTransaction: 0x%08lX", static_cast<unsigned long>(rc));
        LinkResult lr = FromPcsc(rc);
        // A card reset by someone else is reconnected and the transaction tried again.
        if (lr == LinkResult::Reset) {
            Reconnect(r);
            continue;
        }
        // Other failures drop the connection; a later attempt connects afresh unless the card is
        // gone.
        if (lr != LinkResult::Ok) {
            Disconnect(r);
            if (lr == LinkResult::Removed)
                return CKR_DEVICE_REMOVED;
            continue;
        }
        CardLink link(g_ctx, r.handle, r.protocol);
        CK_RV rv;
        bool reset = false;
        // Select the applet first: CardDesk selects others in its own transactions.
        Bytes aid(kMainAid, kMainAid + sizeof kMainAid);
        Response resp;
        // The selection must answer 9000, or the card is reported as not recognized.
        lr = link.Command(0x00, 0xA4, 0x04, 0x00, aid, true, resp);
        if (lr != LinkResult::Ok)
            Trace("select: link result %d", static_cast<int>(lr));
        if (lr == LinkResult::Reset) {
            reset = true;
            rv = CKR_DEVICE_ERROR;
        } else if (lr != LinkResult::Ok) {
            rv = LinkError(lr);
        } else if (!resp.ok()) {
            rv = CKR_TOKEN_NOT_RECOGNIZED;
        } else {
            try {
                // The body runs only after the channel is open; a ResetSeen from either skips the
                // rest and makes the loop retry.
                rv = openChannel ? OpenChannel(r, link) : CKR_OK;
                if (rv == CKR_OK)
                    rv = body(link);
            } catch (const ResetSeen &) {
                reset = true;
            }
        }
        SCardEndTransaction(r.handle, SCARD_LEAVE_CARD);
        // |lr| holds only the selection's result, so this retry covers a failing select, not
        // errors inside the body.
        if (lr == LinkResult::Error && attempt + 1 < kAttempts) {
            // A card that has just come in may fail its first exchange: connect afresh.
            Disconnect(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (reset) {
            Reconnect(r);
            continue;
        }
        // A removed card also loses its connection, so the next call reconnects.
        if (rv == CKR_DEVICE_REMOVED)
            Disconnect(r);
        return rv;
    }
    return CKR_DEVICE_ERROR;
}

CK_RV Run(CardLink &link, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data,
          bool withLe, Response &out, bool secret)
{
    LinkResult lr = link.Command(cla, ins, p1, p2, data, withLe, out, secret);
    // The exception unwinds the body back to WithCard, which ends the transaction and reruns the
    // sequence.
    if (lr == LinkResult::Reset)
        throw ResetSeen();
    return LinkError(lr);
}

} // namespace eidkd

// PIN management: setting the user PIN with the PUK, and changing the PIN or the PUK.

#include "card_sequence.h"
#include "entry.h"
#include "secrets.h"

using namespace eidkd;

namespace {

// Check shared by both calls: a PIN can be changed only on a session opened with CKF_RW_SESSION.
CK_RV ReadWrite(const Session &s, const Reader &)
{
    return s.flags & CKF_RW_SESSION ? CKR_OK : CKR_SESSION_READ_ONLY;
}

} // namespace

EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return SessionCall("C_InitPIN", hSession, ReadWrite, [&](Session &s, Reader &r) {
        // Setting the user PIN needs the security officer logged in on this token.
        if (r.tokens[s.token].login != Login::SO)
            return CKR_USER_NOT_LOGGED_IN;
        PinArgument pin(pPin, ulPinLen);
        uint16_t sw = 0;
        CK_RV rv = SecretCommand(r, s.token, sw,
                                 [&](CardLink &link, const TokenInfo &info, Response &resp) {
                                     // No PIN was passed, so the reader's PIN pad takes the new
                                     // PIN; without a PIN pad the result is CKR_PIN_LEN_RANGE.
                                     if (pin.empty())
                                         return OnPinPad(link, info, kPadNewPin, info.pinRef, resp);
                                     // The length limits come from the token information as the
                                     // card reports it now.
                                     if (!PinLengthFits(info, pin.size()))
                                         return CKR_PIN_LEN_RANGE;
                                     // Sends kInsUnblock for the token's PIN reference, with the
                                     // new PIN as the data.
                                     return Run(link, 0x00, kInsUnblock, 0x02, info.pinRef,
                                                pin.bytes(), false, resp, true);
                                 });
        // A failure in sending takes precedence; otherwise the card's status word decides, so a
        // 0x63C2 answer gives CKR_PIN_INCORRECT.
        return rv != CKR_OK ? rv : SecretResult(sw);
    });
}

EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                      CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return SessionCall("C_SetPIN", hSession, ReadWrite, [&](Session &s, Reader &r) {
        // The PUK when the security officer is logged in, or when the session was
        // opened with the vendor flag for it; the token's user PIN otherwise.
        bool puk = r.tokens[s.token].login == Login::SO || (s.flags & kVendorPukSession);
        PinArgument oldPin(pOldPin, ulOldLen), newPin(pNewPin, ulNewLen);
        uint16_t sw = 0;
        CK_RV rv = SecretCommand(
            r, s.token, sw, [&](CardLink &link, const TokenInfo &info, Response &resp) {
                uint8_t ref = puk ? kRefPuk : info.pinRef;
                // The PIN pad is used only when both PINs are left out; if just one is given, the
                // other goes on as an empty value.
                if (oldPin.empty() && newPin.empty())
                    return OnPinPad(link, info, kPadChange, ref, resp);
                // The token's length limits apply only to the user PIN; the PUK is checked only
                // against the 255-byte cap below.
                if (!puk && !PinLengthFits(info, newPin.size()))
                    return CKR_PIN_LEN_RANGE;
                // Each length has to fit in the single length byte that comes before it.
                if (oldPin.size() > 255 || newPin.size() > 255)
                    return CKR_PIN_LEN_RANGE;
                // Sized at once: a buffer that grew would leave the old PIN behind.
                WipedBytes data;
                Bytes &bytes = data.get();
                bytes.reserve(2 + oldPin.size() + newPin.size());
                // Each PIN is preceded by its length: a 4-byte old PIN and a 6-byte new one give 1
                // + 4 + 1 + 6 = 12 bytes.
                bytes.push_back(static_cast<uint8_t>(oldPin.size()));
                bytes.insert(bytes.end(), oldPin.bytes().begin(), oldPin.bytes().end());
                bytes.push_back(static_cast<uint8_t>(newPin.size()));
                bytes.insert(bytes.end(), newPin.bytes().begin(), newPin.bytes().end());
                return Run(link, 0x00, kInsChange, 0x00, ref, bytes, false, resp, true);
            });
        return rv != CKR_OK ? rv : SecretResult(sw);
    });
}

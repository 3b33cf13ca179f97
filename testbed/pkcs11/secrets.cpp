/*
 * Helpers for commands on a token's PIN or on the card's PUK. SecretCommand runs one command in a
 * card sequence of its own after reading fresh token information, and SecretResult turns the
 * card's status word into a PKCS#11 return value.
 */
#include "secrets.h"

#include "card_sequence.h"

namespace eidkd {

uint8_t SecretRef(const TokenInfo &info, Login login)
{
    // The security officer's secret is always the PUK; any other login uses the token's own PIN
    // reference.
    return login == Login::SO ? kRefPuk : info.pinRef;
}

bool PinLengthFits(const TokenInfo &info, size_t length)
{
    return length >= info.minLen && length <= info.maxLen;
}

CK_RV SecretResult(uint16_t sw)
{
    if (sw == kSwOk)
        return CKR_OK;
    // Any status from 0x63C0 to 0x63CF is a wrong PIN, whatever the low four bits are.
    if ((sw & 0xFFF0) == 0x63C0)
        return CKR_PIN_INCORRECT;
    switch (sw) {
    case kSwBlocked:
        return CKR_PIN_LOCKED;
    case kSwWrongData:
        return CKR_PIN_LEN_RANGE;
    case kSwCancelled:
        return CKR_FUNCTION_CANCELED;
    case kSwNotSupported:
        return CKR_FUNCTION_NOT_SUPPORTED;
    case kSwSecurity:
        return CKR_USER_NOT_LOGGED_IN;
    default:
        // Any status word not listed here becomes CKR_DEVICE_ERROR.
        return CKR_DEVICE_ERROR;
    }
}

CK_RV OnPinPad(CardLink &link, const TokenInfo &info, uint8_t operation, uint8_t ref,
               Response &resp)
{
    if (!info.pinPad)
        return CKR_PIN_LEN_RANGE;
    return Run(link, 0x80, kInsPinPad, operation, ref, {}, false, resp);
}

CK_RV SecretCommand(Reader &r, int token, uint16_t &sw, const SecretCommandBody &command)
{
    return WithCard(r, [&](CardLink &link) {
        TokenInfo info;
        CK_RV rv = ReadTokenInfo(link, token, info);
        if (rv != CKR_OK)
            return rv;
        Response resp;
        rv = command(link, info, resp);
        // The status word is copied only here, so sw keeps the caller's value when the token
        // information cannot be read.
        sw = resp.sw;
        return rv;
    });
}

} // namespace eidkd

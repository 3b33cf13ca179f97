/*
 * Reads a token's information from the card with one command and parses the TLV reply into a
 * TokenInfo. Fields the card omits, or sends too short, keep their defaults. TokenInfoOf runs the
 * read in a card sequence of its own through WithCard, while ReadTokenInfo serves callers already
 * inside one.
 */
#include "token_info.h"

#include "card_sequence.h"

namespace eidkd {

CK_RV ReadTokenInfo(CardLink &link, int token, TokenInfo &info)
{
    Response resp;
    CK_RV rv = Run(link, 0x80, kInsTokenInfo, static_cast<uint8_t>(token), 0, {}, true, resp);
    if (rv != CKR_OK)
        return rv;
    // A non-success status word is reported as an unrecognized token.
    if (!resp.ok())
        return CKR_TOKEN_NOT_RECOGNIZED;
    for (const auto &t : ParseTlv(resp.data)) {
        const Bytes &v = t.value;
        // A field of two values, such as a counter and its maximum.
        auto pair = [&](uint8_t &first, uint8_t &second) {
            // A value shorter than two bytes is ignored, leaving both fields as they were.
            if (v.size() >= 2) {
                first = v[0];
                second = v[1];
            }
        };
        switch (t.tag) {
        case 1:
            info.label.assign(v.begin(), v.end());
            break;
        case 2:
            info.serial.assign(v.begin(), v.end());
            break;
        case 3:
            // Tag 3 is a bit field: bit 0 marks write protection and bit 1 a PIN pad. An empty
            // value changes neither.
            if (v.size() >= 1) {
                info.writeProtected = v[0] & 1;
                info.pinPad = v[0] & 2;
            }
            break;
        case 4:
            pair(info.minLen, info.maxLen);
            break;
        case 5:
            if (v.size() >= 1)
                info.pinRef = v[0];
            break;
        case 6:
            pair(info.tries, info.maxTries);
            break;
        case 7:
            pair(info.pukTries, info.pukMax);
            break;
        // Unknown tags are skipped, so new fields do not break parsing.
        default:
            break;
        }
    }
    return CKR_OK;
}

CK_RV TokenInfoOf(Reader &r, int token, TokenInfo &info)
{
    return WithCard(r, [&](CardLink &link) { return ReadTokenInfo(link, token, info); });
}

} // namespace eidkd

#include "token_info.h"

#include "card_sequence.h"

namespace eidkd {

CK_RV ReadTokenInfo(CardLink &link, int token, TokenInfo &info)
{
    Response resp;
    CK_RV rv = Run(link, 0x80, kInsTokenInfo, static_cast<uint8_t>(token), 0, {}, true, resp);
    if (rv != CKR_OK)
        return rv;
    if (!resp.ok())
        return CKR_TOKEN_NOT_RECOGNIZED;
    for (const auto &t : ParseTlv(resp.data)) {
        const Bytes &v = t.value;
        switch (t.tag) {
        case 1:
            info.label.assign(v.begin(), v.end());
            break;
        case 2:
            info.serial.assign(v.begin(), v.end());
            break;
        case 3:
            if (v.size() >= 1) {
                info.writeProtected = v[0] & 1;
                info.pinPad = v[0] & 2;
            }
            break;
        case 4:
            if (v.size() >= 2) {
                info.minLen = v[0];
                info.maxLen = v[1];
            }
            break;
        case 5:
            if (v.size() >= 1)
                info.pinRef = v[0];
            break;
        case 6:
            if (v.size() >= 2) {
                info.tries = v[0];
                info.maxTries = v[1];
            }
            break;
        case 7:
            if (v.size() >= 2) {
                info.pukTries = v[0];
                info.pukMax = v[1];
            }
            break;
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

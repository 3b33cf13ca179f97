// The services server's certificate fingerprint setting.

#include "server_fingerprint.h"

#include <cstring>

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

ServerFingerprint ParseServerFingerprint(const std::string &value)
{
    ServerFingerprint result;
    if (value.size() != 40 && value.size() != 41)
        return result;
    const std::string digits = value.size() == 41 ? value.substr(1) : value;
    result.state = ServerFingerprint::Given;
    for (size_t i = 0; i < result.bytes.size(); ++i) {
        const int high = HexValue(digits[2 * i]);
        const int low = HexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            result.state = ServerFingerprint::Invalid;
            result.bytes = {};
            return result;
        }
        result.bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return result;
}

bool FingerprintMatches(const ServerFingerprint &fingerprint, const unsigned char *digest,
                        unsigned int length)
{
    switch (fingerprint.state) {
    case ServerFingerprint::Off:
        return true;
    case ServerFingerprint::Invalid:
        return false;
    case ServerFingerprint::Given:
        break;
    }
    return digest != nullptr && length == fingerprint.bytes.size()
           && std::memcmp(digest, fingerprint.bytes.data(), length) == 0;
}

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

bool IsContinuationByte(char c)
{
    // UTF-8 continuation bytes have the form 10xxxxxx.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::size_t Utf8Length(const std::string &utf8)
{
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i)
        if (i == 0 || !IsContinuationByte(utf8[i]))
            ++characters;
    return characters;
}

ServerFingerprint ParseServerFingerprint(const std::string &utf8Value)
{
    ServerFingerprint result;
    const std::size_t characters = Utf8Length(utf8Value);
    // Any other length, the empty value for one, turns the check off and leaves bytes all zero.
    if (characters != 40 && characters != 41)
        return result;
    // From here on the check is on: whatever does not parse is a mismatch.
    result.state = ServerFingerprint::Invalid;
    std::size_t start = 0;
    if (characters == 41) {
        start = 1;
        // Skips the whole first character with all its bytes. A 41-character value starting with a
        // two-byte character leaves 40 bytes here.
        while (start < utf8Value.size() && IsContinuationByte(utf8Value[start]))
            ++start;
    }
    // The value is already 40 or 41 characters, so any non-ASCII character left makes the byte
    // count exceed 40. Only ASCII can reach the loop.
    if (utf8Value.size() - start != 2 * result.bytes.size())
        return result;
    std::array<unsigned char, 20> bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = HexValue(utf8Value[start + 2 * i]);
        const int low = HexValue(utf8Value[start + 2 * i + 1]);
        if (high < 0 || low < 0)
            return result;
        // The first digit of each pair is the high nibble: "a0" gives 0xA0.
        bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    result.state = ServerFingerprint::Given;
    result.bytes = bytes;
    return result;
}

bool FingerprintMatches(const ServerFingerprint &fingerprint, const unsigned char *digest,
                        unsigned int length)
{
    // Off accepts any certificate without looking at the digest. Invalid refuses every one.
    switch (fingerprint.state) {
    case ServerFingerprint::Off:
        return true;
    case ServerFingerprint::Invalid:
        return false;
    case ServerFingerprint::Given:
        break;
    }
    // Given needs exactly 20 bytes equal to the parsed ones. A null digest fails.
    return digest != nullptr && length == fingerprint.bytes.size()
           && std::memcmp(digest, fingerprint.bytes.data(), length) == 0;
}

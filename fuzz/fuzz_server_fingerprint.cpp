// ParseServerFingerprint on arbitrary setting values (UTF-8 or not), and the
// check it gives for a matching and a differing digest.
#include "fuzz_check.h"
#include "server_fingerprint.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Whether the value is one character and then 40 ASCII characters: its first
// byte, then only continuation bytes up to the last 40.
bool OneCharacterBefore40(const std::string &value)
{
    if (value.size() < 41)
        return false;
    for (size_t i = 1; i < value.size() - 40; ++i)
        if (!IsContinuation(value[i]))
            return false;
    for (size_t i = value.size() - 40; i < value.size(); ++i)
        if (IsContinuation(value[i]) || static_cast<unsigned char>(value[i]) >= 0x80)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string value(reinterpret_cast<const char *>(data), size);
    const ServerFingerprint fingerprint = ParseServerFingerprint(value);
    const size_t characters = Utf8Length(value);
    FUZZ_CHECK(characters <= size && (size == 0) == (characters == 0));
    FUZZ_CHECK((fingerprint.state == ServerFingerprint::Off)
               == (characters != 40 && characters != 41));

    if (fingerprint.state == ServerFingerprint::Given) {
        // Given comes from exactly 40 hexadecimal digits: the whole value, or
        // all but its first character.
        FUZZ_CHECK(size == 40 || OneCharacterBefore40(value));
        const std::string digits = value.substr(size - 40);
        static const char hex[] = "0123456789abcdef";
        for (size_t i = 0; i < 20; ++i) {
            FUZZ_CHECK(IsHexDigit(digits[2 * i]) && IsHexDigit(digits[2 * i + 1]));
            const unsigned char byte = fingerprint.bytes[i];
            FUZZ_CHECK((digits[2 * i] | 0x20) == hex[byte >> 4]);
            FUZZ_CHECK((digits[2 * i + 1] | 0x20) == hex[byte & 0x0F]);
        }
    } else if (fingerprint.state == ServerFingerprint::Invalid) {
        bool allHex = size >= 40;
        for (size_t i = size >= 40 ? size - 40 : 0; i < size; ++i)
            allHex = allHex && IsHexDigit(value[i]);
        FUZZ_CHECK(!allHex || !(size == 40 || OneCharacterBefore40(value)));
        for (unsigned char byte : fingerprint.bytes)
            FUZZ_CHECK(byte == 0);
    }

    // The check passes the parsed digest unless the value is invalid, and a
    // different digest only while it is off.
    unsigned char digest[20];
    for (size_t i = 0; i < 20; ++i)
        digest[i] = fingerprint.bytes[i];
    FUZZ_CHECK(FingerprintMatches(fingerprint, digest, 20)
               == (fingerprint.state != ServerFingerprint::Invalid));
    digest[size % 20] ^= 0x01;
    FUZZ_CHECK(FingerprintMatches(fingerprint, digest, 20)
               == (fingerprint.state == ServerFingerprint::Off));
    FUZZ_CHECK(FingerprintMatches(fingerprint, digest, 19)
               == (fingerprint.state == ServerFingerprint::Off));
    return 0;
}

/*
 * Checks how a fingerprint setting is parsed into a state (Given, Off or Invalid) and whether
 * FingerprintMatches accepts a 20-byte digest for it. The decision rests on the count of UTF-8
 * characters, not bytes: 40 characters are read as hex digits, 41 lose their first character, and
 * other counts switch the check off. With the check off, the test digest is accepted. Utf8Length,
 * the counter behind the length decision, is tested on its own.
 */
#include "server_fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const unsigned char kDigest[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC,
                                   0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0x0F, 0xF0, 0xA5, 0x5A};
// kUpper and kLower spell kDigest in hex in both letter cases, so either must match it.
const std::string kUpper = "0123456789ABCDEFFEDCBA98765432100FF0A55A";
const std::string kLower = "0123456789abcdeffedcba98765432100ff0a55a";
const std::string kNoBreakSpace = "\xC2\xA0";
const std::string kFullWidthZero = "\xEF\xBC\x90";

TEST(ServerFingerprint, SettingValues)
{
    struct Case {
        const char *name;
        std::string value;
        ServerFingerprint::State state;
        bool matches;
    };
    // Only the last character changes, from 'A' to 'B', so a match fails even when 39 of the 40
    // digits agree.
    std::string oneWrong = kUpper;
    oneWrong[39] = 'B';
    // A no-break space is two bytes but one character, so putting it in front of 40 digits gives
    // 41 characters: it is dropped and the value is Given. In front of 39 digits it stands where a
    // digit must be, which makes the value Invalid. Removing two digits instead gives 39
    // characters, and the check is Off.
    const Case cases[] = {
        {"40 upper-case digits", kUpper, ServerFingerprint::Given, true},
        {"40 lower-case digits", kLower, ServerFingerprint::Given, true},
        {"41: the first character is dropped", "#" + kLower, ServerFingerprint::Given, true},
        {"41 that leave a wrong value", kUpper + "0", ServerFingerprint::Given, false},
        {"39: check off", kUpper.substr(1), ServerFingerprint::Off, true},
        {"42: check off", "00" + kUpper, ServerFingerprint::Off, true},
        {"empty: check off", "", ServerFingerprint::Off, true},
        {"another certificate", oneWrong, ServerFingerprint::Given, false},
        {"a character that is not a digit", kUpper.substr(0, 20) + "G" + kUpper.substr(21),
         ServerFingerprint::Invalid, false},
        {"a blank", " " + kUpper.substr(1), ServerFingerprint::Invalid, false},
        // Characters, not bytes, decide; a non-ASCII character never reads as
        // a digit.
        {"41 with a leading no-break space", kNoBreakSpace + kLower, ServerFingerprint::Given,
         true},
        {"40 with a leading no-break space", kNoBreakSpace + kUpper.substr(1),
         ServerFingerprint::Invalid, false},
        {"40 with a full-width digit", kFullWidthZero + kUpper.substr(1),
         ServerFingerprint::Invalid, false},
        {"41 with two non-ASCII characters", kNoBreakSpace + kFullWidthZero + kUpper.substr(1),
         ServerFingerprint::Invalid, false},
        {"39 characters, 41 bytes", kNoBreakSpace + kUpper.substr(2), ServerFingerprint::Off, true},
        {"42 characters", kNoBreakSpace + "0" + kUpper, ServerFingerprint::Off, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ServerFingerprint parsed = ParseServerFingerprint(c.value);
        EXPECT_EQ(parsed.state, c.state);
        EXPECT_EQ(FingerprintMatches(parsed, kDigest, sizeof kDigest), c.matches);
    }
}

// A value that matches still fails when the digest is not 20 bytes long or the digest pointer is
// null.
TEST(ServerFingerprint, ADigestOfAnotherLengthNeverMatches)
{
    const ServerFingerprint parsed = ParseServerFingerprint(kUpper);
    EXPECT_FALSE(FingerprintMatches(parsed, kDigest, 19));
    EXPECT_FALSE(FingerprintMatches(parsed, nullptr, 20));
}

TEST(ServerFingerprint, Utf8Length)
{
    EXPECT_EQ(Utf8Length(""), 0u);
    EXPECT_EQ(Utf8Length("ab"), 2u);
    EXPECT_EQ(Utf8Length(kNoBreakSpace + kFullWidthZero + "a"), 3u);
    // Two continuation bytes with no lead byte count as one character, neither zero nor two.
    EXPECT_EQ(Utf8Length("\x80\x80"), 1u);
}

} // namespace

/*
 * Tests three helpers from tables of cases: hex formatting of bytes, text lookup by language code,
 * and the mapping from a stored language setting to a two-letter code. Each table row is checked
 * on its own, with SCOPED_TRACE naming the failing row.
 */
#include "test_bytes.h"
#include "text_helpers.h"
#include "text_lookup.h"

#include <gtest/gtest.h>

namespace {

// Each byte gives two upper-case hex digits and a blank, so four bytes give twelve characters and
// no bytes give an empty text; both overloads must agree.
TEST(TextHelpers, ToHexWritesTwoUpperCaseDigitsAndABlankPerByte)
{
    struct Case {
        Bytes data;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{0x00}, "00 "},
        {{0x0A, 0xBC, 0xFF, 0x90}, "0A BC FF 90 "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(toHex(c.data), c.text);
        EXPECT_EQ(toHex(Data(c.data), c.data.size()), c.text);
    }
}

// LookupText tries the language, then "EN", then gives an empty text; LookupTextExact never falls
// back. A null language is treated as absent: with both texts it falls back to "Renew PIN" but
// gives "" when exact.
TEST(TextLookup, FallsBackToEnglishThenToAnEmptyText)
{
    const TextMap both = {{"EN", "Renew PIN"}, {"KD", "Xyz"}};
    const TextMap english = {{"EN", "Renew PIN"}};
    const TextMap national = {{"KD", "Xyz"}};
    struct Case {
        const TextMap &texts;
        const char *language;
        const char *withFallback;
        const char *exact;
    } cases[] = {
        {both, "KD", "Xyz", "Xyz"},       {both, "EN", "Renew PIN", "Renew PIN"},
        {english, "KD", "Renew PIN", ""}, {english, "FR", "Renew PIN", ""},
        {national, "EN", "", ""},         {national, "KD", "Xyz", "Xyz"},
        {TextMap(), "EN", "", ""},        {both, nullptr, "Renew PIN", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language ? c.language : "(null)");
        EXPECT_EQ(LookupText(c.texts, c.language), c.withFallback);
        EXPECT_EQ(LookupTextExact(c.texts, c.language), c.exact);
    }
}

// Only 240 and 241 give "KD"; any other number, or a setting that is absent (even 240), gives
// "EN".
TEST(TextLookup, LanguageCodeComesFromTheLanguageSetting)
{
    struct Case {
        bool present;
        long setting;
        const char *code;
    } cases[] = {
        {true, 240, "KD"}, {true, 241, "KD"}, // the older identifier of the same language
        {true, 239, "EN"}, {true, 242, "EN"}, {true, 60, "EN"}, {false, 240, "EN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_STREQ(ServicesLanguageCode(c.present, c.setting), c.code);
    }
}

} // namespace

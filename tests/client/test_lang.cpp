// Language numbers of "Languages/Selected" against the toolkit's identifiers.

#include "eidkd_lang.h"

#include <gtest/gtest.h>
#include <wx/intl.h>

#include <cstdlib>

namespace {

// One row of the table: the toolkit identifier StoredToToolkit must return for the stored number,
// and the stored number ToolkitToStored must return for that identifier.
struct Variant {
    long stored;
    int toolkit;
};

// The English variants 58 to 73 in the older toolkit's order.
const Variant kVariants[] = {
    {58, wxLANGUAGE_ENGLISH},
    {59, wxLANGUAGE_ENGLISH_UK},
    {60, wxLANGUAGE_ENGLISH_US},
    {61, wxLANGUAGE_ENGLISH_AUSTRALIA},
    {62, wxLANGUAGE_ENGLISH_BELIZE},
    {63, wxLANGUAGE_ENGLISH_BOTSWANA},
    {64, wxLANGUAGE_ENGLISH_CANADA},
    {65, wxLANGUAGE_ENGLISH_CARIBBEAN},
    {66, wxLANGUAGE_ENGLISH_DENMARK},
    {67, wxLANGUAGE_ENGLISH_EIRE},
    {68, wxLANGUAGE_ENGLISH_JAMAICA},
    {69, wxLANGUAGE_ENGLISH_NEW_ZEALAND},
    {70, wxLANGUAGE_ENGLISH_PHILIPPINES},
    {71, wxLANGUAGE_ENGLISH_SOUTH_AFRICA},
    {72, wxLANGUAGE_ENGLISH_TRINIDAD},
    {73, wxLANGUAGE_ENGLISH_ZIMBABWE},
};

// Each row is checked in both directions and must count as English; the ASSERT stops the loop at
// the first wrong forward mapping, and SCOPED_TRACE names the stored number of the failing row.
TEST(LanguageMap, EnglishVariantsMapBothWays)
{
    for (const auto &v : kVariants) {
        SCOPED_TRACE(v.stored);
        ASSERT_EQ(eidkd::StoredToToolkit(v.stored), v.toolkit);
        EXPECT_EQ(eidkd::ToolkitToStored(v.toolkit), v.stored);
        EXPECT_TRUE(eidkd::IsEnglishVariant(v.stored));
    }
}

// RegisterKaldoran returns the same toolkit identifier as KaldoranToolkitId. The old number sits
// one above the current one, and both map forward to that identifier. The reverse gives only the
// current number, and NormaliseStored rewrites the old number while leaving others, such as 59,
// unchanged.
TEST(LanguageMap, KaldoranAndItsOldNumber)
{
    const int kd = eidkd::RegisterKaldoran();
    EXPECT_EQ(kd, eidkd::KaldoranToolkitId());
    EXPECT_EQ(LANGUAGE_ID_KALDORAN_OLD, LANGUAGE_ID_KALDORAN + 1);
    EXPECT_EQ(eidkd::StoredToToolkit(LANGUAGE_ID_KALDORAN), kd);
    EXPECT_EQ(eidkd::StoredToToolkit(LANGUAGE_ID_KALDORAN_OLD), kd);
    EXPECT_EQ(eidkd::ToolkitToStored(kd), LANGUAGE_ID_KALDORAN);
    EXPECT_EQ(eidkd::NormaliseStored(LANGUAGE_ID_KALDORAN_OLD), LANGUAGE_ID_KALDORAN);
    EXPECT_EQ(eidkd::NormaliseStored(59), 59);
    // Clear of every language the toolkit knows.
    EXPECT_GT(kd, wxLANGUAGE_USER_DEFINED);
}

// An unknown stored number gives an empty optional rather than a toolkit value.
TEST(LanguageMap, NumbersOutsideTheTableHaveNoLanguage)
{
    // 57 and 74 border the English block; 88 was German in the older
    // numbering; 60's toolkit value read as a stored number is not English.
    for (long stored : {-1L, 0L, 1L, 57L, 74L, 88L, 239L, 242L, long(wxLANGUAGE_ENGLISH_US)}) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(eidkd::StoredToToolkit(stored).has_value());
        EXPECT_FALSE(eidkd::IsEnglishVariant(stored));
    }
}

// The reverse mapping answers -1 for toolkit languages with no stored number, including an English
// variant outside 58 to 73 and the toolkit's special values.
TEST(LanguageMap, ToolkitLanguagesWithoutAStoredNumber)
{
    for (int lang : {int(wxLANGUAGE_GERMAN), int(wxLANGUAGE_ENGLISH_INDIA), int(wxLANGUAGE_UNKNOWN),
                     int(wxLANGUAGE_DEFAULT), int(wxLANGUAGE_USER_DEFINED)}) {
        SCOPED_TRACE(lang);
        EXPECT_EQ(eidkd::ToolkitToStored(lang), -1);
    }
}

// Only a Kaldoran system keeps its own language; every other system falls back to 60, even English
// ones that have a number of their own. For example, UK would be 59 and Zimbabwe 73, yet both
// expect 60.
TEST(LanguageMap, DefaultForTheSystemLanguage)
{
    const int kd = eidkd::RegisterKaldoran();
    const struct {
        int system;
        long expected;
    } cases[] = {
        {kd, LANGUAGE_ID_KALDORAN},     {wxLANGUAGE_ENGLISH_US, 60},
        {wxLANGUAGE_ENGLISH_UK, 60},    {wxLANGUAGE_ENGLISH_ZIMBABWE, 60},
        {wxLANGUAGE_ENGLISH_INDIA, 60}, // English, but not one of 58 to 73
        {wxLANGUAGE_GERMAN, 60},        {wxLANGUAGE_UNKNOWN, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.system);
        EXPECT_EQ(eidkd::DefaultStoredForSystem(c.system), c.expected);
    }
}

// A second registration must hand back the first identifier, and looking up "kd_KD" by name and by
// identifier must reach the same entry, pointer for pointer.
TEST(LanguageMap, RegisteringTwiceKeepsOneKaldoran)
{
    const int first = eidkd::RegisterKaldoran();
    EXPECT_EQ(eidkd::RegisterKaldoran(), first);
    const wxLanguageInfo *info = wxLocale::FindLanguageInfo("kd_KD");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Language, first);
    EXPECT_EQ(info->CanonicalName, "kd_KD");
    EXPECT_EQ(wxLocale::GetLanguageInfo(first), info);
}

// Run with LANG set by the test registration and EIDKD_EXPECT_SYSTEM_STORED
// holding the stored number expected for that system locale.
TEST(SystemLanguage, MatchesTheEnvironment)
{
    // Without the variable the test is skipped, not failed, so the binary also passes when run
    // outside that registration.
    const char *expected = std::getenv("EIDKD_EXPECT_SYSTEM_STORED");
    if (expected == nullptr)
        GTEST_SKIP() << "no EIDKD_EXPECT_SYSTEM_STORED";
    EXPECT_EQ(eidkd::DefaultStoredLanguage(), std::atol(expected))
        << "LANG=" << (std::getenv("LANG") ? std::getenv("LANG") : "");
}

} // namespace

// Language identifiers: settings numbers to toolkit identifiers and back.

#include "eidkd_lang.h"

#include <wx/intl.h>

#include <cstdlib>
#include <cstring>

namespace eidkd {

namespace {

struct StoredLanguage {
    long stored;
    int toolkit;
};

// The English variants in the older toolkit's numbering, 58 to 73.
const StoredLanguage kEnglishVariants[] = {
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

// The toolkit knows no Kaldoran: it gets the first user-defined identifier.
constexpr int kKaldoranToolkitId = wxLANGUAGE_USER_DEFINED + 1;

// The language part of a POSIX locale name ("kd_KD.UTF-8@x" gives "kd").
bool LocaleIsKaldoran(const char *name)
{
    return name != nullptr && std::strncmp(name, "kd", 2) == 0
           && (name[2] == '\0' || name[2] == '_' || name[2] == '.' || name[2] == '@');
}

} // namespace

int KaldoranToolkitId()
{
    return kKaldoranToolkitId;
}

int RegisterKaldoran()
{
    static bool registered = false;
    if (!registered) {
        wxLanguageInfo info;
        info.Language = kKaldoranToolkitId;
        info.LocaleTag = "kd-KD";
        info.CanonicalName = "kd_KD";
        info.Description = "Kaldoran";
        info.DescriptionNative = wxString::FromUTF8("Kaldorë");
        info.LayoutDirection = wxLayout_LeftToRight;
        wxLocale::AddLanguage(info);
        registered = true;
    }
    return kKaldoranToolkitId;
}

std::optional<int> StoredToToolkit(long stored)
{
    stored = NormaliseStored(stored);
    if (stored == LANGUAGE_ID_KALDORAN)
        return kKaldoranToolkitId;
    for (const auto &entry : kEnglishVariants)
        if (entry.stored == stored)
            return entry.toolkit;
    return std::nullopt;
}

long ToolkitToStored(int wxLang)
{
    if (wxLang == kKaldoranToolkitId)
        return LANGUAGE_ID_KALDORAN;
    for (const auto &entry : kEnglishVariants)
        if (entry.toolkit == wxLang)
            return entry.stored;
    return -1;
}

long NormaliseStored(long stored)
{
    return stored == LANGUAGE_ID_KALDORAN_OLD ? LANGUAGE_ID_KALDORAN : stored;
}

bool IsEnglishVariant(long stored)
{
    return stored >= LANGUAGE_ID_ENGLISH && stored <= LANGUAGE_ID_ENGLISH_ZIMBABWE;
}

long DefaultStoredForSystem(int wxLang)
{
    const long stored = ToolkitToStored(wxLang);
    if (stored == LANGUAGE_ID_KALDORAN)
        return LANGUAGE_ID_KALDORAN;
    // English variants and every other language start in English.
    return LANGUAGE_ID_ENGLISH_US;
}

int SystemLanguage()
{
    RegisterKaldoran();
    const int lang = wxLocale::GetSystemLanguage();
    if (lang != wxLANGUAGE_UNKNOWN && lang != wxLANGUAGE_DEFAULT)
        return lang;
    // The toolkit may not match a user-defined language against the
    // environment; look at it the way setlocale() does.
    for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(var);
        if (value != nullptr && *value != '\0')
            return LocaleIsKaldoran(value) ? kKaldoranToolkitId : lang;
    }
    return lang;
}

long DefaultStoredLanguage()
{
    return DefaultStoredForSystem(SystemLanguage());
}

} // namespace eidkd

/*
 * Picks a text for a language code from a per-language map, with or without an English fallback,
 * and maps the language setting to the services protocol's code.
 */
#include "text_lookup.h"

#include "eidkd_lang.h"

std::string LookupTextExact(const TextMap &texts, const char *language)
{
    const auto it = texts.find(language != nullptr ? language : "");
    return it != texts.end() ? it->second : std::string();
}

std::string LookupText(const TextMap &texts, const char *language)
{
    const std::string code = language != nullptr ? language : "";
    auto it = texts.find(code);
    // When the code already is "EN", the first lookup tried English, so it is not repeated.
    if (it == texts.end() && code != "EN")
        it = texts.find("EN");
    return it != texts.end() ? it->second : std::string();
}

const char *ServicesLanguageCode(bool settingPresent, long setting)
{
    if (settingPresent && (setting == LANGUAGE_ID_KALDORAN || setting == LANGUAGE_ID_KALDORAN_OLD))
        return "KD";
    return "EN";
}

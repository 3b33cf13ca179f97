#include "text_lookup.h"

std::string LookupTextExact(const TextMap &texts, const char *language)
{
    const auto it = texts.find(language != nullptr ? language : "");
    return it != texts.end() ? it->second : std::string();
}

std::string LookupText(const TextMap &texts, const char *language)
{
    const std::string code = language != nullptr ? language : "";
    auto it = texts.find(code);
    if (it == texts.end() && code != "EN")
        it = texts.find("EN");
    return it != texts.end() ? it->second : std::string();
}

const char *ServicesLanguageCode(bool settingPresent, long setting, long kaldoranId)
{
    if (settingPresent && (setting == kaldoranId || setting == kaldoranId + 1))
        return "KD";
    return "EN";
}

// Texts of the services server are kept per language code ("EN", "KD", ...).
// These helpers pick the text for the user's language.
#pragma once

#include <map>
#include <string>

using TextMap = std::map<std::string, std::string>;

// The entry for the language; failing that, unless the language is "EN",
// the entry for "EN"; failing that, an empty text.
std::string LookupText(const TextMap &texts, const char *language);

// The entry for the language or an empty text, without the English fallback
// (used for the labels of service parameters).
std::string LookupTextExact(const TextMap &texts, const char *language);

// The language code of the services protocol for the user's language setting
// ("Languages/Selected"): "KD" when the setting is present and holds
// LANGUAGE_ID_KALDORAN or LANGUAGE_ID_KALDORAN_OLD, "EN" otherwise.
const char *ServicesLanguageCode(bool settingPresent, long setting);

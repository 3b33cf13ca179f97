// Language identifiers of the settings files and their toolkit equivalents.
//
// "Languages/Selected" holds numbers of the older toolkit numbering: 60 is
// English (United States), 58 to 73 are the English variants, and Kaldoran
// has two numbers of its own. The toolkit in use numbers its languages
// differently, so every reader and writer of that key goes through this table.
#pragma once

#include <optional>

// The key of the per-user settings file that holds the language of the user
// interface, as a stored number; CardDesk writes it, the CAN dialog reads it.
inline constexpr char kLanguageKey[] = "Languages/Selected";

// Stored numbers (file format).
constexpr long LANGUAGE_ID_ENGLISH = 58;          // first English variant
constexpr long LANGUAGE_ID_ENGLISH_US = 60;       // the default language
constexpr long LANGUAGE_ID_ENGLISH_ZIMBABWE = 73; // last English variant
constexpr long LANGUAGE_ID_KALDORAN = 240;
constexpr long LANGUAGE_ID_KALDORAN_OLD = LANGUAGE_ID_KALDORAN + 1; // read as Kaldoran

namespace eidkd {

// Registers Kaldoran with the toolkit under the canonical name "kd_KD" (once
// per process; later calls do nothing) and returns its toolkit identifier.
int RegisterKaldoran();

// The toolkit identifier given to Kaldoran.
int KaldoranToolkitId();

// A stored number to the toolkit's identifier. LANGUAGE_ID_KALDORAN_OLD gives
// Kaldoran. Numbers outside the table give nothing: such a language cannot be
// set up on this system.
std::optional<int> StoredToToolkit(long stored);

// A toolkit identifier to its stored number; Kaldoran gives
// LANGUAGE_ID_KALDORAN. Languages without a stored number give -1.
long ToolkitToStored(int wxLang);

// LANGUAGE_ID_KALDORAN_OLD becomes LANGUAGE_ID_KALDORAN; other numbers are
// returned unchanged.
long NormaliseStored(long stored);

// True for the English variants, 58 to 73.
bool IsEnglishVariant(long stored);

// The language to start with when none is stored, given the system language as
// a toolkit identifier: Kaldoran gives LANGUAGE_ID_KALDORAN, anything else
// (English variants included) LANGUAGE_ID_ENGLISH_US.
long DefaultStoredForSystem(int wxLang);

// The system language as a toolkit identifier. Registers Kaldoran first so
// that a Kaldoran system locale is recognised.
int SystemLanguage();

// DefaultStoredForSystem(SystemLanguage()).
long DefaultStoredLanguage();

} // namespace eidkd

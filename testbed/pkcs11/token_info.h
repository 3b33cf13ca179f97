// A token's information as the card gives it: label, serial number, PIN pad,
// PIN length limits and the tries left of its PIN and of the PUK.
#pragma once

#include <string>

#include "module_state.h"

namespace eidkd {

struct TokenInfo {
    std::string label, serial;
    bool writeProtected = false, pinPad = false;
    uint8_t minLen = 4, maxLen = 8, pinRef = 1;
    uint8_t tries = 3, maxTries = 3, pukTries = 3, pukMax = 3;
};

// Inside a card sequence.
CK_RV ReadTokenInfo(CardLink &link, int token, TokenInfo &info);

// In a card sequence of its own.
CK_RV TokenInfoOf(Reader &r, int token, TokenInfo &info);

} // namespace eidkd

// Failure switches of the card's profile: a module function named there
// returns the value the card gives for it, as often as the profile says
// (testbed/card/MODULE-PROTOCOL.md, "failures"). A switch that fires leaves
// the trace record "<function>: failure switch 0x<value>".
#pragma once

#include "module_state.h"

namespace eidkd {

// The switch of |function| on the card of |r|, for |token| (-1: the card as a
// whole); CKR_OK when it does not fire.
CK_RV Switch(Reader &r, const char *function, int token);

// The switch of |function| on every card in the readers.
CK_RV SwitchAll(const char *function);

} // namespace eidkd

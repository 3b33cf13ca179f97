// The attributes of a token's objects.
#pragma once

#include <optional>

#include "module_state.h"

namespace eidkd {

// The value of one attribute; nullopt when the object has no such attribute,
// and |sensitive| set when it has one that never leaves the card.
std::optional<Bytes> Attribute(const Object &o, CK_ATTRIBUTE_TYPE type, bool *sensitive);

} // namespace eidkd

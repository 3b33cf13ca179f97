// A token's objects: its certificates and keys, read from the card once per
// card, with the attributes derived from their values.
#pragma once

#include "module_state.h"

namespace eidkd {

// Reads the token's object list (once per card) and every object's value.
CK_RV EnsureObjects(Reader &r, int token);

// Object handles: the token number above bit 16, the object's index + 1 below.
CK_OBJECT_HANDLE HandleOf(int token, size_t index);

// The object a handle names on the token, or null.
Object *ObjectOf(Reader &r, int token, CK_OBJECT_HANDLE h);

} // namespace eidkd

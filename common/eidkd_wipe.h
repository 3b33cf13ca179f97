// Overwriting secrets (CANs, PINs) held in the toolkit's strings. The one
// wiping function and the wiped buffers are in secure_wipe.h.
#pragma once

#include "secure_wipe.h"

#include <wx/string.h>

namespace eidkd {

// Overwrites the characters of a string in place, then empties it.
inline void SecureWipe(wxString &text)
{
    if (!text.empty()) {
        // wx_str() is the string's own buffer (wide characters here), not a
        // converted copy.
        auto *chars = const_cast<wxStringCharType *>(text.wx_str());
        SecureWipe(chars, text.length() * sizeof(wxStringCharType));
    }
    text.clear();
}

// Overwrites a converted UTF-8 copy.
inline void SecureWipe(wxCharBuffer &buffer)
{
    SecureWipe(buffer.data(), buffer.length());
}

} // namespace eidkd

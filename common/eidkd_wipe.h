// Overwriting secrets (CANs, PINs) in memory with zeros, in a way the
// compiler cannot drop as a dead store.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <string.h>

namespace eidkd {

inline void SecureWipe(void *data, std::size_t size)
{
    if (data != nullptr && size != 0)
        explicit_bzero(data, size);
}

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

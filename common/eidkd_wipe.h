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

// A string holding a secret, wiped when it goes away.
class WipedString
{
public:
    explicit WipedString(const wxString &text) : m_text(text) { }
    WipedString(const WipedString &) = delete;
    WipedString &operator=(const WipedString &) = delete;
    ~WipedString() { SecureWipe(m_text); }

    const wxString &get() const { return m_text; }

private:
    wxString m_text;
};

// The UTF-8 bytes of a secret, for a call that wants them; wiped when the
// object goes away.
class WipedUtf8
{
public:
    explicit WipedUtf8(const wxString &text) : m_buffer(text.utf8_str()) { }
    WipedUtf8(const WipedUtf8 &) = delete;
    WipedUtf8 &operator=(const WipedUtf8 &) = delete;
    ~WipedUtf8() { SecureWipe(m_buffer); }

    unsigned char *data() { return reinterpret_cast<unsigned char *>(m_buffer.data()); }
    unsigned long length() const { return static_cast<unsigned long>(m_buffer.length()); }

private:
    wxCharBuffer m_buffer;
};

} // namespace eidkd

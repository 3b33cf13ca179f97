// The text fields that take secrets (PINs, the PUK, a service's values) are
// read and emptied in place, in the toolkit's own entry buffer, which GTK
// overwrites whenever it grows, shrinks or goes away. wxTextCtrl::GetValue()
// would copy the text twice on its way (GTK's copy, the conversion to wide
// characters) and return a third copy, none of them wiped when freed.
#pragma once

#include <string_view>
#include <vector>

class wxTextCtrl;

namespace secret_field {

// The UTF-8 text of a single-line field, in place: valid until the field
// changes.
std::string_view Text(const wxTextCtrl *field);

// Whether the field holds at least `minLength` characters, each a digit 0 to
// 9 (what the digit filter lets through by pasting is no digit).
bool HoldsDigits(const wxTextCtrl *field, std::size_t minLength);

// Replaces `out`, wiped first, with the field's UTF-8 text.
void CopyTo(const wxTextCtrl *field, std::vector<unsigned char> &out);

// Empties the field; GTK overwrites what it removes.
void Clear(wxTextCtrl *field);

} // namespace secret_field

// The text fields that take secrets (PINs, the PUK, a service's values, the
// CAN) keep their text in a GcrSecureEntryBuffer: memory that is locked (never
// swapped out) and wiped when it is freed, as GNOME's password prompts use.
// The text is read and emptied in place, in that buffer: wxTextCtrl::GetValue()
// would copy it twice on its way (GTK's copy, the conversion to wide
// characters) and return a third copy, none of them wiped when freed.
//
// A field's maximum length is kept here too, not by the toolkit: a wx text
// control with a maximum answers input that would pass it with an event that
// carries a copy of the whole value (wxEVT_TEXT_MAXLEN). Here the characters
// past the maximum are deleted from the buffer as they arrive.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

class wxTextCtrl;

namespace secret_field {

// Gives a single-line field its locked buffer. Called before any text is
// set: what the field held is dropped.
void UseSecureBuffer(wxTextCtrl *field);

// Keeps the field to at most `maximum` characters (0: no limit), replacing
// an earlier limit. What input brings past it is deleted at once, before the
// field reports the change, and the bell rings. Set after UseSecureBuffer.
void Limit(wxTextCtrl *field, std::size_t maximum);

// The UTF-8 text of a single-line field, in place: valid until the field
// changes.
std::string_view Text(const wxTextCtrl *field);

// Whether the field holds at least `minLength` characters, each a digit 0 to
// 9 (what the digit filter lets through by pasting is no digit).
bool HoldsDigits(const wxTextCtrl *field, std::size_t minLength);

// Replaces `out`, wiped first, with the field's UTF-8 text.
void CopyTo(const wxTextCtrl *field, std::vector<unsigned char> &out);

// Copies the field's UTF-8 text with a zero byte into `out` (of `capacity`
// bytes, wiped first); false, and `out` left empty, when it does not fit.
bool CopyTo(const wxTextCtrl *field, char *out, std::size_t capacity);

// Deletes every character that is not a digit 0 to 9; GTK moves the caret
// with the text after it.
void KeepDigits(wxTextCtrl *field);

// Empties the field; the buffer overwrites what it removes.
void Clear(wxTextCtrl *field);

} // namespace secret_field

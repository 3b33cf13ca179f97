#include "secret_field.h"

#include "secure_wipe.h"

#include <wx/textctrl.h>

#include <algorithm>

// The two GTK functions used. The toolkit's library comes with wxWidgets,
// its headers need not: they are declared here as GTK 3 has them.
extern "C" {
const char *gtk_entry_get_text(GtkEntry *entry);
void gtk_editable_delete_text(GtkEditable *editable, int start, int end);
}

namespace {

// A single-line wxTextCtrl is a GtkEntry, which is also its GtkEditable.
GtkEntry *Entry(const wxTextCtrl *field)
{
    wxASSERT(!field->IsMultiLine());
    return reinterpret_cast<GtkEntry *>(field->GetHandle());
}

} // namespace

namespace secret_field {

std::string_view Text(const wxTextCtrl *field)
{
    const char *text = gtk_entry_get_text(Entry(field));
    return text != nullptr ? std::string_view(text) : std::string_view();
}

bool HoldsDigits(const wxTextCtrl *field, std::size_t minLength)
{
    const std::string_view text = Text(field);
    return text.size() >= minLength
           && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void CopyTo(const wxTextCtrl *field, std::vector<unsigned char> &out)
{
    eidkd::SecureWipe(out);
    const std::string_view text = Text(field);
    out.assign(text.begin(), text.end());
}

void Clear(wxTextCtrl *field)
{
    gtk_editable_delete_text(reinterpret_cast<GtkEditable *>(Entry(field)), 0, -1);
}

} // namespace secret_field

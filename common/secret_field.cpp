#include "secret_field.h"

#include "secure_wipe.h"

#include <gcr/gcr.h>
#include <gtk/gtk.h>

#include <wx/textctrl.h>

#include <algorithm>

namespace {

// The key of a buffer's maximum length in its object data.
constexpr char kMaximumKey[] = "eidkd-secret-field-maximum";

// A single-line wxTextCtrl is a GtkEntry, which is also its GtkEditable.
GtkEntry *Entry(const wxTextCtrl *field)
{
    wxASSERT(!field->IsMultiLine());
    return GTK_ENTRY(field->GetHandle());
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Deletes the characters [from, to) of the buffer one at a time from the
// end: the buffer moves its terminating zero over each of them. (Deleting
// several at once would leave the last ones behind the zero until the buffer
// is freed.)
void DeleteOneByOne(GtkEntryBuffer *buffer, guint from, guint to)
{
    while (to > from)
        gtk_entry_buffer_delete_text(buffer, --to, 1);
}

// The buffer's "inserted-text" handler: the end of what was just inserted
// goes, as far as it passes the maximum. It runs inside the entry's change,
// so the entry reports one change, with the text as it is kept.
void CutToMaximum(GtkEntryBuffer *buffer, guint position, const gchar *, guint count,
                  gpointer entry)
{
    const guint maximum = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(buffer), kMaximumKey));
    const guint length = gtk_entry_buffer_get_length(buffer);
    if (maximum == 0 || length <= maximum)
        return;
    const guint excess = length - maximum;
    if (excess <= count)
        DeleteOneByOne(buffer, position + count - excess, position + count);
    else
        DeleteOneByOne(buffer, maximum, length);
    gtk_widget_error_bell(GTK_WIDGET(entry));
}

} // namespace

namespace secret_field {

void UseSecureBuffer(wxTextCtrl *field)
{
    GtkEntryBuffer *buffer = gcr_secure_entry_buffer_new();
    gtk_entry_set_buffer(Entry(field), buffer);
    // The entry holds its own reference.
    g_object_unref(buffer);
}

void Limit(wxTextCtrl *field, std::size_t maximum)
{
    GtkEntry *entry = Entry(field);
    GtkEntryBuffer *buffer = gtk_entry_get_buffer(entry);
    g_signal_handlers_disconnect_matched(buffer, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(CutToMaximum), nullptr);
    const guint kept = static_cast<guint>(std::min<std::size_t>(maximum, G_MAXUINT));
    g_object_set_data(G_OBJECT(buffer), kMaximumKey, GUINT_TO_POINTER(kept));
    if (kept == 0)
        return;
    g_signal_connect(buffer, "inserted-text", G_CALLBACK(CutToMaximum), entry);
    // Text that was there before keeps to the limit too.
    DeleteOneByOne(buffer, kept, gtk_entry_buffer_get_length(buffer));
}

std::string_view Text(const wxTextCtrl *field)
{
    const char *text = gtk_entry_get_text(Entry(field));
    return text != nullptr ? std::string_view(text) : std::string_view();
}

bool HoldsDigits(const wxTextCtrl *field, std::size_t minLength)
{
    const std::string_view text = Text(field);
    return text.size() >= minLength && std::all_of(text.begin(), text.end(), IsDigit);
}

void CopyTo(const wxTextCtrl *field, std::vector<unsigned char> &out)
{
    eidkd::SecureWipe(out);
    const std::string_view text = Text(field);
    out.assign(text.begin(), text.end());
}

bool CopyTo(const wxTextCtrl *field, char *out, std::size_t capacity)
{
    eidkd::SecureWipe(out, capacity);
    const std::string_view text = Text(field);
    if (capacity == 0 || text.size() >= capacity)
        return false;
    std::copy(text.begin(), text.end(), out);
    return true;
}

void KeepDigits(wxTextCtrl *field)
{
    GtkEntry *entry = Entry(field);
    // From the end, so that the characters still to look at keep their places.
    for (glong at = gtk_entry_get_text_length(entry) - 1; at >= 0; --at) {
        const gchar *character = g_utf8_offset_to_pointer(gtk_entry_get_text(entry), at);
        if (!IsDigit(*character))
            gtk_editable_delete_text(GTK_EDITABLE(entry), static_cast<gint>(at),
                                     static_cast<gint>(at + 1));
    }
}

void Clear(wxTextCtrl *field)
{
    GtkEntryBuffer *buffer = gtk_entry_get_buffer(Entry(field));
    DeleteOneByOne(buffer, 0, gtk_entry_buffer_get_length(buffer));
}

} // namespace secret_field

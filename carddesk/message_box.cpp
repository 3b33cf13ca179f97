// Message boxes with translated stock button labels.

#include "message_box.h"

#include "accessible_name.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>

int ShowMessageBox(wxWindow *parent, const wxString &message, const wxString &caption, long style)
{
    wxMessageDialog dialog(parent, message, caption, style);
    // Texts rather than stock identifiers: GTK would label stock buttons in
    // the desktop's language.
    if (style & wxYES_NO)
        dialog.SetYesNoLabels(_("Yes"), _("No"));
    else
        dialog.SetOKLabel(_("OK"));
    const int answer = accessible::ShowModalNamed(dialog, caption);
    // A box closed by the window manager counts as its only or negative button.
    if (answer == wxID_CANCEL)
        return (style & wxYES_NO) ? wxID_NO : wxID_OK;
    return answer;
}

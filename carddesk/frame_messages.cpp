// The main window's message boxes.

#include "main_frame.h"

#include "message_box.h"

#include <wx/log.h>

// Returns the box's answer. Callers that set askYesNo compare it with wxID_YES, while an OK-only
// box offers nothing to choose.
int MyCardDeskFrame::Error(const wxString &message, bool askYesNo)
{
    return ShowMessageBox(this, message, _("Error"), (askYesNo ? wxYES_NO : wxOK) | wxICON_ERROR);
}

void MyCardDeskFrame::Warning(const wxString &message)
{
    ShowMessageBox(this, message, _("Warning"), wxOK | wxICON_WARNING);
}

void MyCardDeskFrame::Info(const wxString &message)
{
    ShowMessageBox(this, message, _("Information"), wxOK | wxICON_INFORMATION);
}

void MyCardDeskFrame::ReportFailure(const wxString &shown, const wxString &logged)
{
    Error(shown);
    // Passing the text as the argument of "%s" keeps a percent sign in it from being read as a
    // format directive.
    wxLogMessage("%s", logged);
}

void MyCardDeskFrame::ReportCardReadError(CK_RV shown, CK_SLOT_ID slot, CK_RV logged)
{
    // The box names the code given as shown, while the log names the one given as logged, together
    // with the slot number.
    Error(FormatMessage(_("Error %s occured while reading card information"), CK_RVtoName(shown)));
    wxLogMessage("Error %s occured while reading token information on slot %d", CK_RVtoName(logged),
                 static_cast<int>(slot));
}

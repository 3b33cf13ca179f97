// The main window's message boxes.

#include "main_frame.h"

#include "message_box.h"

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

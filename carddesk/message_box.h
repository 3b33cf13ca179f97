// Modal message boxes whose buttons carry the toolkit's stock labels, so that
// they follow the language of the program rather than that of the desktop.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

// style: wxOK or wxYES_NO, with one icon flag. Returns wxID_OK, wxID_YES or
// wxID_NO.
int ShowMessageBox(wxWindow *parent, const wxString &message, const wxString &caption, long style);

// Layout of the CAN entry dialog and the embedded logo.
//
// eidKdUIDlg only builds the controls and routes their events to virtual
// handlers that let the events pass on; eidKdUIClientMainFrame gives them
// their behaviour.
#pragma once

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// The 32 x 32 logo (ICO), decoded once; later calls return the same bitmap.
wxBitmap &logo_ico_to_wx_bitmap();

class eidKdUIDlg : public wxDialog
{
protected:
    wxStaticText *m_readerLabel;  // later shows the reader
    wxStaticText *m_messageLabel; // later shows the prompt
    wxStaticText *m_canLabel;
    wxTextCtrl *m_canText;
    wxStaticBitmap *m_logoBitmap;
    wxPanel *m_spacerPanel; // pushes the buttons to the right
    wxButton *m_cancelButton;
    wxButton *m_okButton;

    virtual void HandleOnClose(wxCloseEvent &event) { event.Skip(); }
    virtual void HandleOnText(wxCommandEvent &event) { event.Skip(); }
    virtual void handleCancelButton(wxCommandEvent &event) { event.Skip(); }
    virtual void handleOkButton(wxCommandEvent &event) { event.Skip(); }

public:
    eidKdUIDlg(wxWindow *parent, wxWindowID id = wxID_ANY,
               const wxString &title = _("eID-KD Middleware"),
               const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxSize(400, 150),
               long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP);
    ~eidKdUIDlg() override;
};

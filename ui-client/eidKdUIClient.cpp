// Layout of the CAN entry dialog and the embedded logo.

#include "eidKdUIClient.h"

#include "accessible_name.h"
#include "secret_field.h"

#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/sizer.h>

#include "logo_ico.h" // generated from images/logo.ico

// The three statics are built in order on the first call only, so the ICO image handler must
// already be registered by then; main calls wxInitAllImageHandlers before creating the dialog.
wxBitmap &logo_ico_to_wx_bitmap()
{
    // sizeof takes the whole size of logo_ico only while it is an array, not a pointer.
    static wxMemoryInputStream stream(logo_ico, sizeof logo_ico);
    static wxImage image(stream, wxBITMAP_TYPE_ICO);
    static wxBitmap bitmap(image);
    return bitmap;
}

eidKdUIDlg::eidKdUIDlg(wxWindow *parent, wxWindowID id, const wxString &title, const wxPoint &pos,
                       const wxSize &size, long style)
    : wxDialog(parent, id, title, pos, size, style)
{
    // The minimum size equals the default size, so the dialog cannot shrink below 400 x 150; there
    // is no maximum.
    SetSizeHints(wxSize(400, 150), wxDefaultSize);

    auto *mainSizer = new wxBoxSizer(wxVERTICAL);

    m_readerLabel = new wxStaticText(this, wxID_ANY, _("Reader Name"));
    m_readerLabel->Wrap(-1);
    mainSizer->Add(m_readerLabel, 0, wxALL | wxEXPAND, 5);

    m_messageLabel = new wxStaticText(this, wxID_ANY, _("Message"));
    m_messageLabel->Wrap(-1);
    mainSizer->Add(m_messageLabel, 0, wxALL | wxEXPAND, 5);

    auto *canSizer = new wxBoxSizer(wxHORIZONTAL);
    m_canLabel = new wxStaticText(this, wxID_ANY, _("CAN :"));
    m_canLabel->Wrap(-1);
    canSizer->Add(m_canLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    // wxTE_PASSWORD masks the typed characters and takes effect only when given at creation.
    m_canText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                               wxTE_PASSWORD);
    // The CAN in locked memory, at most 6 characters (kept by the field, not
    // by the toolkit: secret_field.h).
    secret_field::UseSecureBuffer(m_canText);
    secret_field::Limit(m_canText, 6);
    canSizer->Add(m_canText, 1, wxALL, 5);
    accessible::LabelField(m_canLabel, m_canText);
    mainSizer->Add(canSizer, 0, wxEXPAND, 5);

    auto *buttonSizer = new wxBoxSizer(wxHORIZONTAL);
    m_logoBitmap = new wxStaticBitmap(this, wxID_ANY, logo_ico_to_wx_bitmap());
    buttonSizer->Add(m_logoBitmap, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    accessible::HideDecoration(m_logoBitmap);
    m_spacerPanel = new wxPanel(this, wxID_ANY);
    m_spacerPanel->SetCanFocus(false); // no invisible stop between the field and the buttons
    buttonSizer->Add(m_spacerPanel, 1, wxALL | wxEXPAND, 5);
    m_cancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"));
    buttonSizer->Add(m_cancelButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    m_okButton = new wxButton(this, wxID_OK, _("OK"));
    buttonSizer->Add(m_okButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
    mainSizer->Add(buttonSizer, 0, wxEXPAND, 5);

    // The dialog takes ownership of the whole sizer tree; Layout then places the controls before
    // Centre uses the final size.
    SetSizer(mainSizer);
    Layout();
    Centre(wxBOTH);

    // The handlers are virtual, so once construction has finished the overrides of a derived
    // dialog receive these events; until then the base versions only skip them.
    Bind(wxEVT_CLOSE_WINDOW, &eidKdUIDlg::HandleOnClose, this);
    m_canText->Bind(wxEVT_TEXT, &eidKdUIDlg::HandleOnText, this);
    m_cancelButton->Bind(wxEVT_BUTTON, &eidKdUIDlg::handleCancelButton, this);
    m_okButton->Bind(wxEVT_BUTTON, &eidKdUIDlg::handleOkButton, this);
}

// Each Unbind repeats its Bind exactly; the child controls still exist here because the toolkit
// destroys them only after this body has run.
eidKdUIDlg::~eidKdUIDlg()
{
    Unbind(wxEVT_CLOSE_WINDOW, &eidKdUIDlg::HandleOnClose, this);
    m_canText->Unbind(wxEVT_TEXT, &eidKdUIDlg::HandleOnText, this);
    m_cancelButton->Unbind(wxEVT_BUTTON, &eidKdUIDlg::handleCancelButton, this);
    m_okButton->Unbind(wxEVT_BUTTON, &eidKdUIDlg::handleOkButton, this);
}

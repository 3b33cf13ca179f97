// The keyboard dialogs of the PIN operations: change, unblock and PIN1
// verification. Fields take digits only; OK is enabled once what was typed
// can be sent. The values are kept from OK until the dialog goes, then wiped.

#include "pin_dialogs.h"

#include "eidkd_wipe.h"
#include "images.h"

#include <wx/valtext.h>

#include <algorithm>

namespace {

// Digits only, and at most `maxLength` of them; a field never holds less
// than `needed` so that OK can be reached.
void LimitPinField(wxTextCtrl *field, unsigned long maxLength, unsigned long needed)
{
    field->SetValidator(wxTextValidator(wxFILTER_DIGITS));
    field->SetMaxLength(std::max(maxLength, needed));
}

// An empty field never makes a PIN.
unsigned long AtLeastOneDigit(unsigned long minLength)
{
    return std::max<unsigned long>(minLength, 1);
}

void DressButtons(wxButton *ok, wxButton *cancel)
{
    ok->Enable(false);
    ok->SetDefault();
    ok->SetBitmap(*ok_png_to_wx_bitmap(), wxLEFT);
    cancel->SetBitmap(*cancel_png_to_wx_bitmap(), wxLEFT);
}

// The fields' own buffers are emptied as well as our copies.
void EmptyFields(std::initializer_list<wxTextCtrl *> fields)
{
    for (wxTextCtrl *field : fields)
        field->ChangeValue(wxEmptyString);
}

} // namespace

wxString PinDisplayName(ePinType type)
{
    switch (type) {
    case PIN_TYPE_PIN2:
        return _("PIN2");
    case PIN_TYPE_PUK:
        return _("PUK");
    case PIN_TYPE_PIN1:
        break;
    }
    return _("PIN1");
}

const char *PinLogName(ePinType type)
{
    switch (type) {
    case PIN_TYPE_PIN2:
        return "PIN2";
    case PIN_TYPE_PUK:
        return "PUK";
    case PIN_TYPE_PIN1:
        break;
    }
    return "PIN1";
}

// --- Change ---------------------------------------------------------------------------

MyChangePinDlg::MyChangePinDlg(wxWindow *parent, int tries, unsigned long minLength,
                               unsigned long maxLength, ePinType type)
    : ChangePinDlg(parent, wxID_ANY, _("Change PIN1"), wxDefaultPosition, wxSize(346, 207),
                   wxDEFAULT_DIALOG_STYLE),
      m_type(type),
      m_minLength(AtLeastOneDigit(minLength))
{
    if (type == PIN_TYPE_PIN2) {
        SetTitle(_("Change PIN2"));
        m_currentPinLabel->SetLabel(_("Current PIN2 : "));
        m_newPinLabel->SetLabel(_("New PIN2 : "));
        m_confirmPinLabel->SetLabel(_("Confirm New PIN2 : "));
    } else if (type == PIN_TYPE_PUK) {
        SetTitle(_("Change PUK"));
        m_currentPinLabel->SetLabel(_("Current PUK : "));
        m_newPinLabel->SetLabel(_("New PUK : "));
        m_confirmPinLabel->SetLabel(_("Confirm New PUK : "));
    }
    m_triesLabel->SetLabel(wxString::Format(_("%s Tries Left = %d"), PinDisplayName(type), tries));

    DressButtons(m_buttonsOK, m_buttonsCancel);
    for (wxTextCtrl *field : {m_currentPinText, m_newPinText, m_confirmPinText})
        LimitPinField(field, maxLength, m_minLength);

    m_currentPinText->SetFocus();
    Layout();
    GetSizer()->Fit(this);
    Centre(wxBOTH);
}

MyChangePinDlg::~MyChangePinDlg()
{
    eidkd::SecureWipe(m_currentPin);
    eidkd::SecureWipe(m_newPin);
    EmptyFields({m_currentPinText, m_newPinText, m_confirmPinText});
}

void MyChangePinDlg::HandleTextChange(wxCommandEvent &)
{
    const eidkd::WipedString current(m_currentPinText->GetValue());
    const eidkd::WipedString next(m_newPinText->GetValue());
    const eidkd::WipedString confirmation(m_confirmPinText->GetValue());
    m_buttonsOK->Enable(current.get().length() >= m_minLength && next.get().length() >= m_minLength
                        && confirmation.get() == next.get());
}

void MyChangePinDlg::HandleOkButton(wxCommandEvent &event)
{
    m_currentPin = m_currentPinText->GetValue();
    m_newPin = m_newPinText->GetValue();
    event.Skip();
}

// --- Unblock --------------------------------------------------------------------------

MyUnblockPinDlg::MyUnblockPinDlg(wxWindow *parent, int pukTries, unsigned long minLength,
                                 unsigned long maxLength, bool pin2)
    : UnblockPinDlg(parent, wxID_ANY, _("Unblock PIN1"), wxDefaultPosition, wxSize(346, 210),
                    wxDEFAULT_DIALOG_STYLE),
      m_pin2(pin2),
      m_minLength(AtLeastOneDigit(minLength))
{
    if (pin2) {
        SetTitle(_("Unblock PIN2"));
        m_newPinLabel->SetLabel(_("New PIN2 : "));
        m_confirmPinLabel->SetLabel(_("Confirm New PIN2 : "));
    }
    m_triesLabel->SetLabel(wxString::Format(_("PUK Tries Left = %d"), pukTries));

    DressButtons(m_buttonsOK, m_buttonsCancel);
    LimitPinField(m_pukText, maxLength, kPukLength);
    LimitPinField(m_newPinText, maxLength, m_minLength);
    LimitPinField(m_confirmPinText, maxLength, m_minLength);

    m_pukText->SetFocus();
    Layout();
    GetSizer()->Fit(this);
    Centre(wxBOTH);
}

MyUnblockPinDlg::~MyUnblockPinDlg()
{
    eidkd::SecureWipe(m_puk);
    eidkd::SecureWipe(m_newPin);
    EmptyFields({m_pukText, m_newPinText, m_confirmPinText});
}

void MyUnblockPinDlg::HandleTextChange(wxCommandEvent &)
{
    const eidkd::WipedString puk(m_pukText->GetValue());
    const eidkd::WipedString next(m_newPinText->GetValue());
    const eidkd::WipedString confirmation(m_confirmPinText->GetValue());
    m_buttonsOK->Enable(puk.get().length() >= kPukLength && next.get().length() >= m_minLength
                        && confirmation.get() == next.get());
}

void MyUnblockPinDlg::HandleOkButton(wxCommandEvent &event)
{
    m_puk = m_pukText->GetValue();
    m_newPin = m_newPinText->GetValue();
    event.Skip();
}

// --- Verification ---------------------------------------------------------------------

MyVerifyPinDlg::MyVerifyPinDlg(wxWindow *parent, int tries, unsigned long minLength,
                               unsigned long maxLength)
    : VerifyPinDlg(parent, wxID_ANY, _("Verify PIN1"), wxDefaultPosition, wxSize(346, 145),
                   wxDEFAULT_DIALOG_STYLE),
      m_minLength(AtLeastOneDigit(minLength))
{
    m_triesLabel->SetLabel(
        wxString::Format(_("%s Tries Left = %d"), PinDisplayName(PIN_TYPE_PIN1), tries));
    DressButtons(m_buttonsOK, m_buttonsCancel);
    LimitPinField(m_pinText, maxLength, m_minLength);
    m_pinText->SetFocus();
    Layout();
    GetSizer()->Fit(this);
    Centre(wxBOTH);
    Refresh();
}

MyVerifyPinDlg::~MyVerifyPinDlg()
{
    eidkd::SecureWipe(m_pin);
    EmptyFields({m_pinText});
}

void MyVerifyPinDlg::HandleTextChange(wxCommandEvent &)
{
    const eidkd::WipedString pin(m_pinText->GetValue());
    m_buttonsOK->Enable(pin.get().length() >= m_minLength);
}

void MyVerifyPinDlg::HandleOkButton(wxCommandEvent &event)
{
    m_pin = m_pinText->GetValue();
    event.Skip();
}

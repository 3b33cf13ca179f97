// The keyboard dialogs of the PIN operations: change, unblock and PIN1
// verification. Fields take digits only; OK is enabled once what was typed
// can be sent. The fields are read in place (secret_field.h), and the values
// are kept from OK until the dialog goes, then wiped.

#include "pin_dialogs.h"

#include "images.h"
#include "secret_field.h"

#include <wx/valtext.h>

#include <algorithm>

namespace {

// Filters key strokes to digits. Its check on OK is left out: the toolkit's
// would copy the field's value and, for a character that got past the
// filter (a paste), show it in a box. The dialogs' OK rules cover it.
class PinFieldValidator : public wxTextValidator
{
public:
    PinFieldValidator() : wxTextValidator(wxFILTER_DIGITS) { }
    PinFieldValidator(const PinFieldValidator &other) = default;

    wxObject *Clone() const override { return new PinFieldValidator(*this); }
    bool Validate(wxWindow *) override { return true; }
};

// Digits only, and at most `maxLength` of them; a field never holds less
// than `needed` so that OK can be reached. A token that gives no maximum (0)
// limits nothing. The maximum is kept by the field itself (secret_field.h),
// not by the toolkit, whose refusal would copy the value.
void LimitPinField(wxTextCtrl *field, unsigned long maxLength, unsigned long needed)
{
    field->SetValidator(PinFieldValidator());
    secret_field::Limit(field, maxLength == 0 ? 0 : std::max(maxLength, needed));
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

// The fields' own buffers are emptied (and so overwritten) as well.
void EmptyFields(std::initializer_list<wxTextCtrl *> fields)
{
    for (wxTextCtrl *field : fields)
        secret_field::Clear(field);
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
    EmptyFields({m_currentPinText, m_newPinText, m_confirmPinText});
}

bool MyChangePinDlg::Complete() const
{
    return secret_field::HoldsDigits(m_currentPinText, m_minLength)
           && secret_field::HoldsDigits(m_newPinText, m_minLength)
           && secret_field::Text(m_confirmPinText) == secret_field::Text(m_newPinText);
}

void MyChangePinDlg::HandleTextChange(wxCommandEvent &)
{
    m_buttonsOK->Enable(Complete());
}

void MyChangePinDlg::HandleOkButton(wxCommandEvent &event)
{
    // Not passed on while the values break the rules: the dialog stays.
    if (!Complete())
        return;
    secret_field::CopyTo(m_currentPinText, m_currentPin.get());
    secret_field::CopyTo(m_newPinText, m_newPin.get());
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
    EmptyFields({m_pukText, m_newPinText, m_confirmPinText});
}

bool MyUnblockPinDlg::Complete() const
{
    return secret_field::HoldsDigits(m_pukText, kPukLength)
           && secret_field::HoldsDigits(m_newPinText, m_minLength)
           && secret_field::Text(m_confirmPinText) == secret_field::Text(m_newPinText);
}

void MyUnblockPinDlg::HandleTextChange(wxCommandEvent &)
{
    m_buttonsOK->Enable(Complete());
}

void MyUnblockPinDlg::HandleOkButton(wxCommandEvent &event)
{
    if (!Complete())
        return;
    secret_field::CopyTo(m_pukText, m_puk.get());
    secret_field::CopyTo(m_newPinText, m_newPin.get());
    event.Skip();
}

// --- Verification ---------------------------------------------------------------------

MyVerifyPinDlg::MyVerifyPinDlg(wxWindow *parent, int tries, unsigned long minLength,
                               unsigned long maxLength, ePinType type)
    : VerifyPinDlg(parent, wxID_ANY, _("Verify PIN1"), wxDefaultPosition, wxSize(346, 145),
                   wxDEFAULT_DIALOG_STYLE),
      m_minLength(AtLeastOneDigit(minLength))
{
    if (type == PIN_TYPE_PIN2) {
        SetTitle(_("Verify PIN2"));
        m_pinLabel->SetLabel(_("PIN2 : "));
    }
    m_triesLabel->SetLabel(wxString::Format(_("%s Tries Left = %d"), PinDisplayName(type), tries));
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
    EmptyFields({m_pinText});
}

bool MyVerifyPinDlg::Complete() const
{
    return secret_field::HoldsDigits(m_pinText, m_minLength);
}

void MyVerifyPinDlg::HandleTextChange(wxCommandEvent &)
{
    m_buttonsOK->Enable(Complete());
}

void MyVerifyPinDlg::HandleOkButton(wxCommandEvent &event)
{
    if (!Complete())
        return;
    secret_field::CopyTo(m_pinText, m_pin.get());
    event.Skip();
}

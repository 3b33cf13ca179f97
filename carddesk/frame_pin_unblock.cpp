// Unblocking PIN1 or PIN2: a login as security officer with the PUK, then a
// new user PIN, typed on the keyboard or on the reader's PIN pad. The PUK is
// checked on the token of the PIN that is set anew.

#include "main_frame.h"

#include "pin_dialogs.h"
#include "pkcs11_handles.h"

#include <wx/log.h>
#include <wx/utils.h>

namespace {

// The question after a wrong PUK.
MyCardDeskFrame::PinStep AskToRetry(MyCardDeskFrame &frame)
{
    // Yes gives Retry, so RepeatPinAttempts reads the PUK tries again and shows the dialog anew;
    // No gives Done.
    return frame.Error(_("The PUK your entered is incorrect.\nDo you want to retry?"), true)
                   == wxID_YES
               ? MyCardDeskFrame::PinStep::Retry
               : MyCardDeskFrame::PinStep::Done;
}

// These reports only show a box; unlike the PIN change reports, they write no log line.
void ReportUnblocked(MyCardDeskFrame &frame, const wxString &name)
{
    frame.Info(MyCardDeskFrame::FormatMessage(_("%s has been unblocked successfully"), name));
}

void ReportUnblockFailed(MyCardDeskFrame &frame, const wxString &name, CK_RV rv)
{
    frame.Error(MyCardDeskFrame::FormatMessage(_("Error \"%s\" while unblocking %s of the card"),
                                               CK_RVtoName(rv), name));
}

} // namespace

void MyCardDeskFrame::HandleUnblockPin1(wxCommandEvent &)
{
    HandleUnblockPin(false);
}

void MyCardDeskFrame::HandleUnblockPin2(wxCommandEvent &)
{
    HandleUnblockPin(true);
}

// pin2 picks the signature token's slot; false picks the authentication token's slot.
void MyCardDeskFrame::HandleUnblockPin(bool pin2)
{
    const FlowScope flow(*this);
    const ePinType type = pin2 ? PIN_TYPE_PIN2 : PIN_TYPE_PIN1;
    wxLogMessage("Unblock of %s requested", PinLogName(type));

    if (!CardPresentForPin(pin2 ? m_signSlot : m_authSlot))
        return;
    // The slot is read again after the presence check, once UpdateState has run.
    const CK_SLOT_ID slot = pin2 ? m_signSlot : m_authSlot;

    // The PUK counter decides: when the security officer's tries read 0, the unblock stops with
    // the blocked message before any dialog.
    RepeatPinAttempts(
        slot, true, _("PUK of the card is blocked"), "PUK of the card is blocked",
        [&](int pukTries) { return UnblockPinWithPinPad(pin2, slot, pukTries); },
        [&](int pukTries, unsigned long minLength, unsigned long maxLength) {
            return UnblockPinWithKeyboard(pin2, slot, pukTries, minLength, maxLength);
        });
}

MyCardDeskFrame::PinStep MyCardDeskFrame::UnblockPinWithKeyboard(bool pin2, CK_SLOT_ID slot,
                                                                 int pukTries,
                                                                 unsigned long minLength,
                                                                 unsigned long maxLength)
{
    const wxString name = PinDisplayName(pin2 ? PIN_TYPE_PIN2 : PIN_TYPE_PIN1);
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;

    // The dialog gets the PUK tries left and the token's length limits for the new PIN.
    MyUnblockPinDlg dialog(this, pukTries, minLength, maxLength, pin2);
    dialog.SetIcon(GetIcon());
    if (dialog.ShowModal() != wxID_OK)
        return PinStep::Done;

    LoggedInResult result;
    {
        wxBusyCursor busy;
        std::vector<unsigned char> &pin = dialog.NewPin().get();
        // The PUK logs in as security officer, and C_InitPIN then sets the new user PIN in that
        // session.
        result =
            CallLoggedIn(functions, slot, CKU_SO, dialog.Puk(), [&](CK_SESSION_HANDLE session) {
                return functions->C_InitPIN(session, pin.data(), pin.size());
            });
    }
    if (result.open != CKR_OK) {
        // The failure to open the session is shown but not logged here.
        ReportPinSessionFailed(result.open, false);
        return PinStep::Done;
    }

    // Here login is the PUK check, so CKR_PIN_INCORRECT and CKR_PIN_LOCKED refer to the PUK, not
    // to the PIN being unblocked.
    const CK_RV rv = result.login;
    switch (rv) {
    case CKR_OK:
        // A failing C_InitPIN after a good PUK is reported as an unblock failure that names the
        // PIN.
        if (result.operation == CKR_OK)
            ReportUnblocked(*this, name);
        else
            ReportUnblockFailed(*this, name, result.operation);
        return PinStep::Done;
    case CKR_PIN_INCORRECT:
        return AskToRetry(*this);
    case CKR_PIN_LOCKED:
        Error(_("The PUK of the card is locked."));
        return PinStep::Done;
    default:
        Error(
            FormatMessage(_("Error \"%s\" while verifying the PUK of the card"), CK_RVtoName(rv)));
        return PinStep::Done;
    }
}

MyCardDeskFrame::PinStep MyCardDeskFrame::UnblockPinWithPinPad(bool pin2, CK_SLOT_ID slot,
                                                               int pukTries)
{
    const wxString name = PinDisplayName(pin2 ? PIN_TYPE_PIN2 : PIN_TYPE_PIN1);
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;

    eidkd::Pkcs11Session session(functions);
    CK_RV rv;
    {
        wxBusyCursor busy;
        // Unlike the PUK change, a plain serial read/write session is used.
        rv = session.Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    if (rv != CKR_OK) {
        ReportPinSessionFailed(rv, true);
        return PinStep::Done;
    }
    {
        MyUnblockPinPadDlg dialog(this, pukTries, session.Get(), pin2);
        dialog.SetIcon(GetIcon());
        rv = PinPadResult(dialog.ShowModal());
    }
    // The worker leaves the security officer logged in after its login.
    functions->C_Logout(session.Get());
    // The logout above runs whatever the result, cancel included, and its return value is not
    // checked; only then is the session closed.
    session.Close();

    switch (rv) {
    case CKR_OK:
        ReportUnblocked(*this, name);
        return PinStep::Done;
    case CKR_PIN_INCORRECT:
        return AskToRetry(*this);
    case CKR_PIN_LOCKED:
        Error(_("The PUK of the card is locked."));
        return PinStep::Done;
    case CKR_FUNCTION_CANCELED:
        wxLogMessage("Request canceled by user");
        return PinStep::Done;
    // Unlike the PIN change, a pad that cannot do this first warns the user. It then returns
    // Keyboard, which RepeatPinAttempts turns into the keyboard dialog in the same pass.
    case CKR_FUNCTION_NOT_SUPPORTED:
        Warning(_("Your PinPAD doesn't support PIN modification"));
        return PinStep::Keyboard;
    default:
        ReportUnblockFailed(*this, name, rv);
        return PinStep::Done;
    }
}

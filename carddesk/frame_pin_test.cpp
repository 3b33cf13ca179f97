// The PIN test of the Card menu: whether the PIN1 or PIN2 that the user
// knows is right, by a login to its token on the keyboard or the reader's PIN
// pad. The login is ended at once, so that nobody stays logged in. A test
// that could block the PIN asks first.

#include "main_frame.h"

#include "message_box.h"
#include "pin_dialogs.h"
#include "pkcs11_handles.h"

#include <wx/log.h>
#include <wx/utils.h>

namespace {

// Results of a login that say the card (or its token) is no longer there.
bool CardGone(CK_RV rv)
{
    switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SLOT_ID_INVALID:
        return true;
    default:
        return false;
    }
}

} // namespace

void MyCardDeskFrame::HandleMenuTestPin1(wxCommandEvent &)
{
    HandleTestPin(PIN_TYPE_PIN1);
}

void MyCardDeskFrame::HandleMenuTestPin2(wxCommandEvent &)
{
    HandleTestPin(PIN_TYPE_PIN2);
}

void MyCardDeskFrame::HandleUpdateCardMenu(wxUpdateUIEvent &event)
{
    const CK_SLOT_ID slot = event.GetId() == ID_MENU_TEST_PIN2 ? m_signSlot : m_authSlot;
    event.Enable(m_cryptoki != nullptr && m_cardSlot != kNoCardSlot && slot != kNoCardSlot);
}

void MyCardDeskFrame::HandleTestPin(ePinType type)
{
    const FlowScope flow(*this);
    const char *logName = PinLogName(type);
    wxLogMessage("Test of %s requested", logName);

    const auto slotOf = [this, type] { return type == PIN_TYPE_PIN2 ? m_signSlot : m_authSlot; };
    if (!CardPresentForPin(slotOf()))
        return;
    const CK_SLOT_ID slot = slotOf();

    bool pinPad = false;
    int tries = 0, pukTries = 0;
    unsigned long minLength = 0, maxLength = 0;
    if (!ReadPinStatus(slot, pinPad, tries, pukTries, minLength, maxLength))
        return;
    if (tries == 0) {
        Error(FormatMessage(_("%s of the card is blocked"), PinDisplayName(type)));
        wxLogMessage("%s of the card is blocked", logName);
        return;
    }
    if (tries == 1) {
        const int answer = ShowMessageBox(
            this,
            FormatMessage(_("Only one try is left: a wrong %s will block it. Test anyway?"),
                          PinDisplayName(type)),
            _("Warning"), wxYES_NO | wxNO_DEFAULT | wxICON_WARNING);
        if (answer != wxID_YES) {
            wxLogMessage("Test of %s stopped", logName);
            return;
        }
    }

    CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
    if (pinPad)
        rv = TestPinOnPinPad(type, slot, tries);
    // Without a PIN pad, or with one that cannot verify: the keyboard.
    if (rv == CKR_FUNCTION_NOT_SUPPORTED)
        rv = TestPinOnKeyboard(type, slot, tries, minLength, maxLength);

    switch (rv) {
    case CKR_OK:
        Info(FormatMessage(_("The %s is correct."), PinDisplayName(type)));
        wxLogMessage("The %s is correct.", logName);
        return;
    case CKR_FUNCTION_CANCELED:
        wxLogMessage("Request canceled by user");
        return;
    case CKR_PIN_LOCKED:
        Error(FormatMessage(_("The %s of the card is locked."), PinDisplayName(type)));
        wxLogMessage("The %s of the card is locked.", logName);
        return;
    case CKR_PIN_INCORRECT: {
        // The tries left as the token tells them after the wrong PIN.
        bool pad = false;
        int left = 0, so = 0;
        unsigned long shortest = 0, longest = 0;
        if (!ReadPinStatus(slot, pad, left, so, shortest, longest))
            return;
        if (left == 0) {
            Error(FormatMessage(_("%s of the card is blocked"), PinDisplayName(type)));
            wxLogMessage("%s of the card is blocked", logName);
            return;
        }
        Error(FormatMessage(_("The %s is incorrect. %d tries left."), PinDisplayName(type), left));
        wxLogMessage("The %s is incorrect. %d tries left.", logName, left);
        return;
    }
    default:
        break;
    }
    if (CardGone(rv)) {
        ReportCardReadError(CKR_DEVICE_REMOVED, slot, rv);
        return;
    }
    Error(FormatMessage(_("Error \"%s\" while authenticating to the card"), CK_RVtoName(rv)));
    wxLogMessage("Error \"%s\" while authenticating to the card", CK_RVtoName(rv));
}

CK_RV MyCardDeskFrame::TestPinOnKeyboard(ePinType type, CK_SLOT_ID slot, int tries,
                                         unsigned long minLength, unsigned long maxLength)
{
    MyVerifyPinDlg dialog(this, tries, minLength, maxLength, type);
    dialog.SetIcon(GetIcon());
    if (dialog.ShowModal() != wxID_OK)
        return CKR_FUNCTION_CANCELED;

    wxBusyCursor busy;
    const LoggedInResult result =
        CallLoggedIn(m_cryptoki->m_functionList, slot, CKU_USER, dialog.Pin(),
                     [](CK_SESSION_HANDLE) { return CKR_OK; });
    return result.open != CKR_OK ? result.open : result.login;
}

CK_RV MyCardDeskFrame::TestPinOnPinPad(ePinType type, CK_SLOT_ID slot, int tries)
{
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;
    eidkd::Pkcs11Session session(functions);
    CK_RV rv;
    {
        wxBusyCursor busy;
        rv = session.Open(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    if (rv != CKR_OK)
        return rv;
    {
        // The dialog waits for its worker when it goes: the session is free
        // again afterwards.
        MyVerifyPinPadDlg dialog(this, tries, session.Get(), type);
        dialog.SetIcon(GetIcon());
        rv = PinPadResult(dialog.ShowModal());
    }
    if (rv == CKR_OK)
        functions->C_Logout(session.Get());
    session.Close();
    return rv;
}

// PIN status of a token, and the change of PIN1, PIN2 or the PUK, typed on
// the keyboard or on the reader's PIN pad.
//
// PIN1 is the authentication token's and PIN2 the signature token's, found
// by the tokens' labels when the card was read (the signature token may come
// first). The PUK is the card's one security-officer PIN; it is reached
// through the card's first token.

#include "main_frame.h"

#include "pin_dialogs.h"
#include "pkcs11_handles.h"

#include <wx/log.h>
#include <wx/utils.h>

namespace {

// Session flags of a PUK change on the PIN pad: serial and read/write, bit 0
// and the vendor bit that asks the module to change the PUK rather than the
// user PIN.
constexpr CK_FLAGS kPinPadPukSession = 0x80000007UL;

// Tries left from a token's counter flags: 3 stands for three or more, 0 for
// a blocked secret; the final try wins over a low count.
int TriesLeft(CK_FLAGS flags, CK_FLAGS finalTry, CK_FLAGS countLow, CK_FLAGS locked)
{
    // The final-try flag is tested first, so flags holding both the count-low and final-try bits
    // give 1; flags with no counter bit at all give 3.
    if (flags & finalTry)
        return 1;
    if (flags & countLow)
        return 2;
    if (flags & locked)
        return 0;
    return 3;
}

// The box shows the PIN's display name and the log its log name; ReportChangeFailed and
// ReportChanged below follow the same split.
void ReportLocked(MyCardDeskFrame &frame, ePinType type)
{
    frame.Error(
        MyCardDeskFrame::FormatMessage(_("The %s of the card is locked."), PinDisplayName(type)));
    wxLogMessage("The %s of the card is locked.", PinLogName(type));
}

void ReportChangeFailed(MyCardDeskFrame &frame, ePinType type, CK_RV rv)
{
    frame.Error(MyCardDeskFrame::FormatMessage(_("Error \"%s\" while changing %s of the card"),
                                               CK_RVtoName(rv), PinDisplayName(type)));
    wxLogMessage("Error \"%s\" while changing %s of the card", CK_RVtoName(rv), PinLogName(type));
}

void ReportChanged(MyCardDeskFrame &frame, ePinType type)
{
    frame.Info(MyCardDeskFrame::FormatMessage(_("%s has been changed successfully"),
                                              PinDisplayName(type)));
    wxLogMessage("%s has been changed successfully", PinLogName(type));
}

} // namespace

// Yes returns Retry, which makes RepeatPinAttempts read the tries again and ask anew; any other
// answer logs stopped and ends with Done.
MyCardDeskFrame::PinStep MyCardDeskFrame::AskToRetryWrongPin(ePinType type, const wxString &stopped)
{
    wxLogMessage("The current %s entered is incorrect.", PinLogName(type));
    if (Error(FormatMessage(_("The current %s your entered is incorrect.\nDo you want to retry?"),
                            PinDisplayName(type)),
              true)
        == wxID_YES) {
        wxLogMessage("Retrying...");
        return PinStep::Retry;
    }
    wxLogMessage("%s", stopped);
    return PinStep::Done;
}

bool MyCardDeskFrame::CardPresentForPin(CK_SLOT_ID slot)
{
    // The state is refreshed only when the module wrapper exists; without it the card counts as
    // absent.
    if (m_cryptoki != nullptr) {
        wxBusyCursor busy;
        UpdateState(false);
    }
    // The card counts as present only if, after UpdateState, a wrapper exists and m_cardSlot is
    // not kNoCardSlot. Otherwise the removal is reported on the slot the caller passed, which was
    // read before the refresh.
    if (m_cryptoki != nullptr && m_cardSlot != kNoCardSlot)
        return true;
    ReportCardReadError(CKR_DEVICE_REMOVED, slot);
    return false;
}

// Passing logged as false shows the failure without logging it, as the keyboard unblock does.
void MyCardDeskFrame::ReportPinSessionFailed(CK_RV rv, bool logged)
{
    Error(FormatMessage(_("Error \"%s\" occured while opening a session on the smart card"),
                        CK_RVtoName(rv)));
    if (logged)
        wxLogMessage("Error \"%s\" occured while opening a session on the smart card",
                     CK_RVtoName(rv));
}

bool MyCardDeskFrame::ReadPinStatus(CK_SLOT_ID slot, bool &pinPad, int &userTries, int &soTries,
                                    unsigned long &minLength, unsigned long &maxLength)
{
    // Any failure to read the token, removal included, is shown as a card read error and gives
    // false, which ends the caller's flow.
    const CK_RV rv = GetPinInformation(slot, pinPad, userTries, soTries, minLength, maxLength);
    if (rv == CKR_OK)
        return true;
    ReportCardReadError(rv, slot);
    return false;
}

CK_RV MyCardDeskFrame::GetPinInformation(CK_SLOT_ID slot, bool &pinPad, int &userTries,
                                         int &soTries, unsigned long &minLength,
                                         unsigned long &maxLength)
{
    wxBusyCursor busy;
    // The outputs are zeroed before the call, so a failed C_GetTokenInfo leaves no PIN pad, no
    // tries and no lengths.
    pinPad = false;
    userTries = soTries = 0;
    minLength = maxLength = 0;

    CK_TOKEN_INFO info;
    const CK_RV rv = m_cryptoki->m_functionList->C_GetTokenInfo(slot, &info);
    if (rv != CKR_OK)
        return rv;
    userTries =
        TriesLeft(info.flags, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_LOCKED);
    soTries = TriesLeft(info.flags, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_LOCKED);
    // A token with a protected authentication path counts as having a PIN pad, which
    // RepeatPinAttempts tries before the keyboard.
    pinPad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    minLength = info.ulMinPinLen;
    maxLength = info.ulMaxPinLen;
    return CKR_OK;
}

void MyCardDeskFrame::HandleChangePin1(wxCommandEvent &)
{
    HandleChangePin(PIN_TYPE_PIN1);
}

void MyCardDeskFrame::HandleChangePin2(wxCommandEvent &)
{
    HandleChangePin(PIN_TYPE_PIN2);
}

void MyCardDeskFrame::HandleChangePUK(wxCommandEvent &)
{
    HandleChangePin(PIN_TYPE_PUK);
}

void MyCardDeskFrame::HandleChangePin(ePinType type)
{
    const FlowScope flow(*this);
    const char *logName = PinLogName(type);
    wxLogMessage("Change of %s requested", logName);

    // PIN2 uses the signature slot and the PUK uses m_cardSlot; PIN1 falls through to the
    // authentication slot.
    const auto slotOf = [this, type] {
        switch (type) {
        case PIN_TYPE_PIN2:
            return m_signSlot;
        case PIN_TYPE_PUK:
            return m_cardSlot;
        case PIN_TYPE_PIN1:
            break;
        }
        return m_authSlot;
    };
    if (!CardPresentForPin(slotOf()))
        return;
    // The slot is taken again after the presence check, so the value used is the one the members
    // hold once UpdateState has run.
    const CK_SLOT_ID slot = slotOf();

    // For the PUK, the security officer's counter decides whether the change is blocked; for PIN1
    // and PIN2 the user counter does.
    RepeatPinAttempts(
        slot, type == PIN_TYPE_PUK,
        FormatMessage(_("%s of the card is blocked"), PinDisplayName(type)),
        wxString::Format("%s of the card is blocked", logName),
        [&](int tries) { return ChangePinWithPinPad(type, slot, tries); },
        [&](int tries, unsigned long minLength, unsigned long maxLength) {
            // A PUK change uses kPukLength as the shortest allowed length instead of the token's
            // minimum; the longest stays the token's maximum.
            return ChangePinWithKeyboard(type, slot, tries,
                                         type == PIN_TYPE_PUK ? kPukLength : minLength, maxLength);
        });
}

void MyCardDeskFrame::RepeatPinAttempts(CK_SLOT_ID slot, bool pukTriesCount,
                                        const wxString &blockedShown, const wxString &blockedLogged,
                                        const PinPadAttempt &onPinPad,
                                        const KeyboardAttempt &onKeyboard)
{
    // Each pass reads the token again, so after a wrong PIN the dialog shows the count the card
    // now reports, and a count of 0 ends the loop with the blocked message.
    for (;;) {
        bool pinPad = false;
        int userTries = 0, pukTries = 0;
        unsigned long minLength = 0, maxLength = 0;
        if (!ReadPinStatus(slot, pinPad, userTries, pukTries, minLength, maxLength))
            return;
        const int tries = pukTriesCount ? pukTries : userTries;
        if (tries == 0) {
            ReportFailure(blockedShown, blockedLogged);
            return;
        }

        // With a PIN pad, the pad is tried first, and a Keyboard result falls through to the
        // keyboard dialog in the same pass. For example, ChangePinWithPinPad returns Keyboard on
        // CKR_FUNCTION_NOT_SUPPORTED, which leads straight to ChangePinWithKeyboard.
        PinStep step = PinStep::Keyboard;
        if (pinPad)
            step = onPinPad(tries);
        if (step == PinStep::Keyboard)
            step = onKeyboard(tries, minLength, maxLength);
        // Only Retry starts another pass; Done ends the loop.
        if (step != PinStep::Retry)
            return;
    }
}

MyCardDeskFrame::PinStep MyCardDeskFrame::ChangePinWithKeyboard(ePinType type, CK_SLOT_ID slot,
                                                                int tries, unsigned long minLength,
                                                                unsigned long maxLength)
{
    CK_FUNCTION_LIST_PTR functions = m_cryptoki->m_functionList;

    MyChangePinDlg dialog(this, tries, minLength, maxLength, type);
    dialog.SetIcon(GetIcon());
    // Cancel ends the flow without touching the card.
    if (dialog.ShowModal() != wxID_OK) {
        wxLogMessage("Request canceled by user");
        return PinStep::Done;
    }

    LoggedInResult result;
    {
        wxBusyCursor busy;
        // The lambda reads these buffers while the dialog is still alive; the current PIN serves
        // both for the login and as the old PIN of C_SetPIN.
        std::vector<unsigned char> &current = dialog.CurrentPin().get();
        std::vector<unsigned char> &next = dialog.NewPin().get();
        // The PUK change logs in as security officer and every other type as user, so C_SetPIN
        // changes the PIN of whoever is logged in.
        result =
            CallLoggedIn(functions, slot, type == PIN_TYPE_PUK ? CKU_SO : CKU_USER,
                         dialog.CurrentPin(), [&](CK_SESSION_HANDLE session) {
                             return functions->C_SetPIN(session, current.data(), current.size(),
                                                        next.data(), next.size());
                         });
    }
    // When opening the session failed, login and operation are not read.
    if (result.open != CKR_OK) {
        ReportPinSessionFailed(result.open, true);
        return PinStep::Done;
    }

    const CK_RV rv = result.login;
    switch (rv) {
    case CKR_OK:
        // operation is looked at only after a successful login, so a wrong or locked current PIN
        // is reported as such rather than as a change failure.
        if (result.operation == CKR_OK)
            ReportChanged(*this, type);
        else
            ReportChangeFailed(*this, type, result.operation);
        return PinStep::Done;
    case CKR_PIN_INCORRECT:
        return AskToRetryWrongPin(type, wxString::Format("Change %s stopped", PinLogName(type)));
    case CKR_PIN_LOCKED:
        ReportLocked(*this, type);
        return PinStep::Done;
    default:
        Error(FormatMessage(_("Error \"%s\" while authenticating to the card"), CK_RVtoName(rv)));
        wxLogMessage("Error \"%s\" while authenticating to the card", CK_RVtoName(rv));
        return PinStep::Done;
    }
}

MyCardDeskFrame::PinStep MyCardDeskFrame::ChangePinWithPinPad(ePinType type, CK_SLOT_ID slot,
                                                              int tries)
{
    eidkd::Pkcs11Session session(m_cryptoki->m_functionList);
    CK_RV rv;
    {
        wxBusyCursor busy;
        // The PUK change opens its session with kPinPadPukSession instead of a plain serial
        // read/write session.
        rv = session.Open(slot, type == PIN_TYPE_PUK ? kPinPadPukSession
                                                     : CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    if (rv != CKR_OK) {
        ReportPinSessionFailed(rv, true);
        return PinStep::Done;
    }
    {
        // The dialog waits for its worker when it goes, so the session is
        // closed once nothing uses it any more.
        MyChangePinPadDlg dialog(this, tries, session.Get(), type);
        dialog.SetIcon(GetIcon());
        // PinPadResult turns the dialog's modal return into a CK_RV for the switch below.
        rv = PinPadResult(dialog.ShowModal());
    }
    // The session is closed before any box about the result is shown.
    session.Close();

    switch (rv) {
    case CKR_OK:
        // The same confirmation as on the keyboard: the pad itself may show
        // nothing once the last digit is typed.
        ReportChanged(*this, type);
        return PinStep::Done;
    case CKR_PIN_INCORRECT:
        return AskToRetryWrongPin(type, "Change PIN stopped");
    case CKR_PIN_LOCKED:
        ReportLocked(*this, type);
        return PinStep::Done;
    // Cancel on the pad ends the flow with only a log line.
    case CKR_FUNCTION_CANCELED:
        wxLogMessage("Request canceled by user");
        return PinStep::Done;
    // A pad that cannot change PINs makes RepeatPinAttempts fall back to the keyboard dialog in
    // the same pass, without any message.
    case CKR_FUNCTION_NOT_SUPPORTED:
        return PinStep::Keyboard;
    default:
        ReportChangeFailed(*this, type, rv);
        return PinStep::Done;
    }
}

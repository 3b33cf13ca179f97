// The dialogs of the PIN operations: change and unblock typed on the
// keyboard, PIN1 verification typed on the keyboard, and the dialogs shown
// while a worker thread waits for the reader's PIN pad.
#pragma once

#include "CardDesk.h"
#include "events.h"
#include "main_frame.h"
#include "secure_wipe.h"

#include <p11-kit/pkcs11.h>

#include <wx/thread.h>

#include <functional>

// The PUK is eight digits long, whatever the token says of its PINs.
constexpr unsigned long kPukLength = 8;

// The name of a secret as the user sees it ("PIN1", "PIN2", "PUK"),
// translated, and as the log writes it.
wxString PinDisplayName(ePinType type);
const char *PinLogName(ePinType type);

// Current, new and confirmed value of PIN1, PIN2 or the PUK.
class MyChangePinDlg : public ChangePinDlg
{
public:
    // minLength: what the current and the new value need at least (8 for the
    // PUK); maxLength: what the fields accept at most.
    MyChangePinDlg(wxWindow *parent, int tries, unsigned long minLength, unsigned long maxLength,
                   ePinType type);
    ~MyChangePinDlg() override;

    // The values entered (UTF-8), set when OK is pressed and wiped with the
    // dialog.
    eidkd::WipedBytes &CurrentPin() { return m_currentPin; }
    eidkd::WipedBytes &NewPin() { return m_newPin; }

protected:
    void HandleTextChange(wxCommandEvent &event) override;
    void HandleOkButton(wxCommandEvent &event) override;
    // Whether OK may be pressed: see HandleTextChange.
    bool Complete() const;

    ePinType m_type;
    eidkd::WipedBytes m_currentPin;
    eidkd::WipedBytes m_newPin;
    unsigned long m_minLength;
};

// The PUK and the new PIN1 or PIN2, twice.
class MyUnblockPinDlg : public UnblockPinDlg
{
public:
    MyUnblockPinDlg(wxWindow *parent, int pukTries, unsigned long minLength,
                    unsigned long maxLength, bool pin2);
    ~MyUnblockPinDlg() override;

    // The values entered (UTF-8), set when OK is pressed and wiped with the
    // dialog.
    eidkd::WipedBytes &Puk() { return m_puk; }
    eidkd::WipedBytes &NewPin() { return m_newPin; }

protected:
    void HandleTextChange(wxCommandEvent &event) override;
    void HandleOkButton(wxCommandEvent &event) override;
    bool Complete() const;

    bool m_pin2;
    eidkd::WipedBytes m_puk;
    eidkd::WipedBytes m_newPin;
    unsigned long m_minLength;
};

// PIN1 (or PIN2), typed on the keyboard.
class MyVerifyPinDlg : public VerifyPinDlg
{
public:
    MyVerifyPinDlg(wxWindow *parent, int tries, unsigned long minLength, unsigned long maxLength,
                   ePinType type = PIN_TYPE_PIN1);
    ~MyVerifyPinDlg() override;

    // The PIN entered (UTF-8), set when OK is pressed and wiped with the
    // dialog.
    eidkd::WipedBytes &Pin() { return m_pin; }

protected:
    void HandleTextChange(wxCommandEvent &event) override;
    void HandleOkButton(wxCommandEvent &event) override;
    bool Complete() const;

    eidkd::WipedBytes m_pin;
    unsigned long m_minLength;
};

// Makes the one blocking PKCS#11 call of a PIN pad operation (0 verify PIN1,
// 1 change, 2 unblock) on an open read/write session, and posts its CK_RV to
// the dialog as the identifier of a wxEVT_THREAD_RETURNED_EVENT. It touches
// no window and formats no text. Joinable: the dialog waits for it.
class PinPadThread : public wxThread
{
public:
    enum Operation { VERIFY = 0, CHANGE = 1, UNBLOCK = 2 };

    PinPadThread(int operation, CK_SESSION_HANDLE session);

    wxThreadError Create(wxDialog *dialog, unsigned int stackSize);

protected:
    ExitCode Entry() override;

    wxDialog *m_dialog = nullptr;
    int m_operation;
    CK_SESSION_HANDLE m_session;
    CK_FUNCTION_LIST_PTR m_functions;
};

// What the three PIN pad dialogs share: the worker they own, the end of the
// modal loop with its result, and close requests that are refused.
// ShowModal returns the CK_RV of the PIN pad call (as an int).
template <class Layout> class PinPadDialog : public Layout
{
public:
    ~PinPadDialog() override;

    int ShowModal() override;

protected:
    PinPadDialog(wxWindow *parent, const wxString &title);

    // Starts the worker; a worker that cannot start ends the dialog with
    // CKR_GENERAL_ERROR, so that the modal loop never waits in vain.
    void StartThread(int operation, CK_SESSION_HANDLE session);
    void handleThreadMessage(wxCommandEvent &event);
    void handleOnClose(wxCloseEvent &event) override;

    PinPadThread *m_thread = nullptr;

private:
    bool m_resultArrived = false;
    int m_result = 0;
};

class MyChangePinPadDlg : public PinPadDialog<ChangePinPadDlg>
{
public:
    MyChangePinPadDlg(wxWindow *parent, int tries, CK_SESSION_HANDLE session, ePinType type);
};

class MyUnblockPinPadDlg : public PinPadDialog<UnblockPinPadDlg>
{
public:
    MyUnblockPinPadDlg(wxWindow *parent, int pukTries, CK_SESSION_HANDLE session, bool pin2);
};

class MyVerifyPinPadDlg : public PinPadDialog<VerifyPinPadDlg>
{
public:
    // The session is the token's of the PIN: PIN1's, or PIN2's for PIN_TYPE_PIN2.
    MyVerifyPinPadDlg(wxWindow *parent, int tries, CK_SESSION_HANDLE session,
                      ePinType type = PIN_TYPE_PIN1);
};

// The CK_RV that a PIN pad dialog's ShowModal returned.
inline CK_RV PinPadResult(int result)
{
    return static_cast<CK_RV>(static_cast<unsigned int>(result));
}

// C_Login; when a user or the security officer is logged in already, one
// C_Logout and the same C_Login once more. A null PIN of length 0 has the
// reader's PIN pad collect it.
CK_RV LoginEndingOtherLogins(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                             CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length);

// What CallLoggedIn came to: each step's result, CKR_OK for a step not made.
struct LoggedInResult {
    CK_RV open = CKR_OK;
    CK_RV login = CKR_OK;
    CK_RV operation = CKR_OK;
};

// Opens a read/write session on the slot, logs in with the secret (UTF-8),
// runs the operation on the session, logs out and closes the session.
LoggedInResult CallLoggedIn(CK_FUNCTION_LIST_PTR functions, CK_SLOT_ID slot, CK_USER_TYPE user,
                            eidkd::WipedBytes &secret,
                            const std::function<CK_RV(CK_SESSION_HANDLE)> &operation);

// PIN pad operations: the values never pass through the program. A worker
// thread makes the one PKCS#11 call with empty PIN arguments, which blocks
// while the user types on the reader; its dialog tells the user what to type
// and ends with the call's result.

#include "pin_dialogs.h"

#include "app.h"
#include "cryptoki.h"

namespace {

constexpr unsigned int kPinPadStackSize = 400000;

} // namespace

// --- The worker -----------------------------------------------------------------------

PinPadThread::PinPadThread(int operation, CK_SESSION_HANDLE session)
    : wxThread(wxTHREAD_JOINABLE),
      m_operation(operation),
      m_session(session),
      m_functions(wxGetApp().m_cryptoki != nullptr ? wxGetApp().m_cryptoki->m_functionList
                                                   : nullptr)
{
}

wxThreadError PinPadThread::Create(wxDialog *dialog, unsigned int stackSize)
{
    m_dialog = dialog;
    return wxThread::Create(stackSize);
}

wxThread::ExitCode PinPadThread::Entry()
{
    CK_RV rv = CKR_GENERAL_ERROR;
    if (m_functions != nullptr) {
        switch (m_operation) {
        case CHANGE:
            rv = m_functions->C_SetPIN(m_session, nullptr, 0, nullptr, 0);
            break;
        case UNBLOCK:
            rv = LoginEndingOtherLogins(m_functions, m_session, CKU_SO, nullptr, 0);
            if (rv == CKR_OK)
                rv = m_functions->C_InitPIN(m_session, nullptr, 0);
            break;
        default:
            rv = LoginEndingOtherLogins(m_functions, m_session, CKU_USER, nullptr, 0);
            break;
        }
    }
    // Only the code crosses to the GUI thread; it is named and shown there.
    // Queued to the dialog object itself, as no window accessor is called
    // off the GUI thread.
    wxCommandEvent event(wxEVT_THREAD_RETURNED_EVENT, static_cast<int>(rv));
    static_cast<wxEvtHandler *>(m_dialog)->AddPendingEvent(event);
    return nullptr;
}

// --- What the dialogs share -----------------------------------------------------------

template <class Layout>
PinPadDialog<Layout>::PinPadDialog(wxWindow *parent, const wxString &title)
    : Layout(parent, wxID_ANY, title, wxDefaultPosition, wxSize(455, 132), wxCAPTION)
{
    // Neither Escape nor the window manager ends the wait: only the reader.
    this->SetEscapeId(wxID_NONE);
    this->Bind(wxEVT_THREAD_RETURNED_EVENT, &PinPadDialog::handleThreadMessage, this);
}

template <class Layout> PinPadDialog<Layout>::~PinPadDialog()
{
    this->Unbind(wxEVT_THREAD_RETURNED_EVENT, &PinPadDialog::handleThreadMessage, this);
    if (m_thread != nullptr) {
        // Waits for the PKCS#11 call to return and joins the thread, also
        // when it has ended already (its resources go with the join).
        m_thread->Wait();
        delete m_thread;
    }
}

template <class Layout>
void PinPadDialog<Layout>::StartThread(int operation, CK_SESSION_HANDLE session)
{
    m_thread = new PinPadThread(operation, session);
    if (m_thread->Create(this, kPinPadStackSize) == wxTHREAD_NO_ERROR
        && m_thread->Run() == wxTHREAD_NO_ERROR)
        return;
    delete m_thread;
    m_thread = nullptr;
    m_resultArrived = true;
    m_result = static_cast<int>(CKR_GENERAL_ERROR);
}

template <class Layout> int PinPadDialog<Layout>::ShowModal()
{
    // A result that came before the modal loop ends it as soon as it runs.
    if (m_resultArrived)
        this->CallAfter([this] {
            if (this->IsModal())
                this->EndModal(m_result);
        });
    return Layout::ShowModal();
}

template <class Layout> void PinPadDialog<Layout>::handleThreadMessage(wxCommandEvent &event)
{
    m_resultArrived = true;
    m_result = event.GetId();
    if (this->IsModal())
        this->EndModal(m_result);
}

template <class Layout> void PinPadDialog<Layout>::handleOnClose(wxCloseEvent &event)
{
    // The request is consumed: the dialog stays while the reader waits.
    if (event.CanVeto())
        event.Veto();
}

template class PinPadDialog<ChangePinPadDlg>;
template class PinPadDialog<UnblockPinPadDlg>;
template class PinPadDialog<VerifyPinPadDlg>;

// --- The three dialogs ----------------------------------------------------------------

MyChangePinPadDlg::MyChangePinPadDlg(wxWindow *parent, int tries, CK_SESSION_HANDLE session,
                                     ePinType type)
    : PinPadDialog<ChangePinPadDlg>(parent, _("Change PIN1"))
{
    if (type == PIN_TYPE_PIN2) {
        SetTitle(_("Change PIN2"));
        m_messageText->SetLabel(
            _("Please type the current PIN2 and the new PIN2 twice using the pinpad"));
    } else if (type == PIN_TYPE_PUK) {
        SetTitle(_("Change PUK"));
        m_messageText->SetLabel(
            _("Please type the current PUK and the new PUK twice using the pinpad"));
    }
    m_triesLabel->SetLabel(wxString::Format(_("%s Tries Left = %d"), PinDisplayName(type), tries));
    Layout();
    GetSizer()->Fit(this);
    Centre(wxBOTH);
    StartThread(PinPadThread::CHANGE, session);
}

MyUnblockPinPadDlg::MyUnblockPinPadDlg(wxWindow *parent, int pukTries, CK_SESSION_HANDLE session,
                                       bool pin2)
    : PinPadDialog<UnblockPinPadDlg>(parent, _("Unblock PIN1"))
{
    if (pin2) {
        SetTitle(_("Unblock PIN2"));
        m_messageText->SetLabel(_("Please type the PUK and the new PIN2 twice using the pinpad"));
    }
    m_triesLabel->SetLabel(wxString::Format(_("PUK Tries Left = %d"), pukTries));
    Layout();
    GetSizer()->Fit(this);
    Centre(wxBOTH);
    StartThread(PinPadThread::UNBLOCK, session);
}

MyVerifyPinPadDlg::MyVerifyPinPadDlg(wxWindow *parent, int tries, CK_SESSION_HANDLE session,
                                     ePinType type)
    : PinPadDialog<VerifyPinPadDlg>(parent, _("Verify PIN1"))
{
    StartThread(PinPadThread::VERIFY, session);
    if (type == PIN_TYPE_PIN2) {
        SetTitle(_("Verify PIN2"));
        m_messageText->SetLabel(_("Please type the PIN2 using the pinpad"));
    }
    m_triesLabel->SetLabel(wxString::Format(_("%s Tries Left = %d"), PinDisplayName(type), tries));
    Layout();
    GetSizer()->Fit(this);
    Centre(wxBOTH);
    Refresh();
}

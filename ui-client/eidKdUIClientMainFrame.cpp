// Behaviour of the CAN entry dialog, its socket client and the card watcher.

#include "eidKdUIClientMainFrame.h"

#include "accessible_name.h"
#include "can_protocol.h"
#include "pcsc_handles.h"
#include "secret_field.h"
#include "secure_wipe.h"

#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/utils.h>
#include <wx/valtext.h>

#include <cstdio>
#include <cstring>
#include <string>

wxDEFINE_EVENT(wxEVT_THREAD_RETURNED_EVENT, wxCommandEvent);

namespace {

using namespace eidkd::canproto;

constexpr size_t kCanCommandSize = 1024;
constexpr unsigned int kReaderThreadStackSize = 400000;
constexpr size_t kCanLength = 6;

} // namespace

// ---------------------------------------------------------------------------
// The dialog

eidKdUIClientMainFrame::eidKdUIClientMainFrame(long port, const wxString &readerName, bool retry)
    : eidKdUIDlg(nullptr),
      m_port(port),
      m_readerName(readerName),
      m_readerThread(nullptr)
{
    // SetLabelText: a "&" in a reader name is shown, not taken as a mnemonic.
    m_readerLabel->SetLabelText(wxString::Format(_("Reader \"%s\""), m_readerName));
    m_messageLabel->SetLabelText(
        retry ? _("Authentication failed. Please enter the correct CAN value.")
              : _("Please enter the CAN of your card in the field below."));

    m_okButton->Disable();
    m_okButton->SetDefault();
    m_canText->SetFocus();

    // Only digits can be typed; pasted text is filtered in HandleOnText.
    wxArrayString digits;
    for (char ch = '0'; ch <= '9'; ++ch)
        digits.Add(wxString(ch));
    wxTextValidator validator(wxFILTER_INCLUDE_CHAR_LIST);
    validator.SetIncludes(digits);
    m_canText->SetValidator(validator);

    Layout();
    GetSizer()->Fit(this);
    // A long reader name widens the dialog: centre it again at its final size.
    Centre(wxBOTH);

    const std::string uiStarted = std::string(kUiStarted) + kFieldSeparator;
    if (ConnectSocket() && SendCommand(uiStarted.c_str())) {
        Bind(wxEVT_THREAD_RETURNED_EVENT, &eidKdUIClientMainFrame::handleThreadMessage, this);
        const wxScopedCharBuffer utf8 = m_readerName.utf8_str();
        m_readerThread =
            new ReaderThread(utf8.data() != nullptr ? std::string(utf8.data()) : std::string());
        if (m_readerThread->Create(this, kReaderThreadStackSize) == wxTHREAD_NO_ERROR) {
            m_readerThread->Run();
        } else {
            delete m_readerThread; // never started: nothing to stop later
            m_readerThread = nullptr;
        }
    } else {
        ShowInternalError();
        m_canText->Disable();
        m_okButton->Disable();
    }
}

eidKdUIClientMainFrame::~eidKdUIClientMainFrame()
{
    CloseSocket();
    Unbind(wxEVT_THREAD_RETURNED_EVENT, &eidKdUIClientMainFrame::handleThreadMessage, this);
    if (m_readerThread != nullptr) {
        // Returns within one polling period of the thread.
        m_readerThread->Delete();
        delete m_readerThread;
        m_readerThread = nullptr;
    }
}

void eidKdUIClientMainFrame::ShowInternalError()
{
    const wxString caption = _("Error");
    wxMessageDialog box(nullptr, _("An internal error occurred"), caption,
                        wxOK | wxCENTRE | wxICON_ERROR);
    // The button's own text: left to the toolkit it would be GTK's stock
    // "OK", which GTK translates itself and knows no Kaldoran for.
    box.SetOKLabel(_("OK"));
    accessible::ShowModalNamed(box, caption);
}

void eidKdUIClientMainFrame::HandleOnText(wxCommandEvent &WXUNUSED(event))
{
    // The field is read in place (secret_field.h): GetValue() would leave
    // unwiped copies of the CAN on every key stroke.
    if (m_keepingDigits)
        return; // a deletion of KeepDigits below
    const size_t length = secret_field::Text(m_canText).size();
    if (length == 0) {
        m_okButton->Disable();
        return;
    }

    if (secret_field::HoldsDigits(m_canText, 0)) {
        m_okButton->Enable(length == kCanLength);
    } else {
        // Something other than digits arrived, pasted for instance: keep the
        // digits in their order and put the caret back near where it was.
        const long caret = m_canText->GetInsertionPoint();
        m_keepingDigits = true;
        secret_field::KeepDigits(m_canText);
        m_keepingDigits = false;
        const long count = static_cast<long>(secret_field::Text(m_canText).size());
        m_canText->SetInsertionPoint(caret > count ? count : (caret > 0 ? caret - 1 : 0));
        m_okButton->Enable(count == static_cast<long>(kCanLength));
        wxBell();
    }
}

void eidKdUIClientMainFrame::handleOkButton(wxCommandEvent &WXUNUSED(event))
{
    // The CAN and its zero byte, copied from the field's buffer.
    eidkd::WipedArray<kCanLength + 1> can;
    if (!secret_field::CopyTo(m_canText, can.data, can.size()))
        return; // the field keeps to 6 characters: not reached
    if (SendCAN(can.data)) {
        secret_field::Clear(m_canText);
        EndModal(wxID_OK);
    } else {
        ShowInternalError();
    }
}

void eidKdUIClientMainFrame::handleCancelButton(wxCommandEvent &WXUNUSED(event))
{
    // Without a connection this fails, which changes nothing.
    SendCAN("");
    EndModal(wxID_CANCEL);
}

void eidKdUIClientMainFrame::HandleOnClose(wxCloseEvent &WXUNUSED(event))
{
    // Not skipped: the default handler would click Cancel a second time.
    wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
    handleCancelButton(cancel);
}

void eidKdUIClientMainFrame::handleThreadMessage(wxCommandEvent &event)
{
    handleCancelButton(event);
}

// ---------------------------------------------------------------------------
// Socket client

void eidKdUIClientMainFrame::CloseSocket()
{
    m_connection.Close();
}

bool eidKdUIClientMainFrame::ConnectSocket()
{
    return m_connection.Connect(m_port);
}

bool eidKdUIClientMainFrame::SendCommand(const char *command)
{
    return m_connection.SendCommand(command);
}

bool eidKdUIClientMainFrame::SendCAN(const char *can)
{
    char command[kCanCommandSize];
    wxCharBuffer reader = m_readerName.utf8_str();
    std::snprintf(command, sizeof command, "%s%c%s%c%s", kSet, kFieldSeparator,
                  reader.data() != nullptr ? reader.data() : "", kFieldSeparator, can);
    const bool ok = SendCommand(command);
    eidkd::SecureWipe(command, sizeof command);
    return ok;
}

// ---------------------------------------------------------------------------
// Card watcher

ReaderThread::ReaderThread(const std::string &readerName)
    : wxThread(wxTHREAD_JOINABLE),
      m_readerName(readerName)
{
}

wxThreadError ReaderThread::Create(eidKdUIClientMainFrame *dialog, unsigned int stackSize)
{
    m_dialog = dialog;
    return wxThread::Create(stackSize);
}

wxThread::ExitCode ReaderThread::Entry()
{
    eidkd::PcscContext context;
    if (context.Establish(SCARD_SCOPE_USER) == SCARD_S_SUCCESS) {
        SCARD_READERSTATE state {};
        state.szReader = m_readerName.c_str();
        LONG rv = SCardGetStatusChange(context.Get(), 0, &state, 1);
        if (rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) != 0
            && (state.dwEventState & SCARD_STATE_MUTE) == 0) {
            while (!TestDestroy()) {
                Sleep(500);
                state.dwCurrentState = 0;
                state.dwEventState = 0;
                rv = SCardGetStatusChange(context.Get(), 0, &state, 1);
                if (rv != SCARD_S_SUCCESS || (state.dwEventState & SCARD_STATE_PRESENT) == 0)
                    break;
            }
        }
        context.Release();
    }

    if (!TestDestroy()) {
        // The card is gone (or was never usable): the dialog cancels itself.
        wxCommandEvent event(wxEVT_THREAD_RETURNED_EVENT, 0);
        m_dialog->GetEventHandler()->AddPendingEvent(event);
    }
    return nullptr;
}

#include "action_status.h"

#include "carddesk_log.h"
#include "events.h"
#include "main_frame.h"
#include "pcsc_reader.h"
#include "provisioning_message.h"

#include "message_box.h"

ActionStatusThread::ActionStatusThread(CPcscReader *reader, std::vector<CServerAction *> *services,
                                       const char *language)
    : wxThread(wxTHREAD_DETACHED),
      reader(reader),
      services(services),
      language(language)
{
}

ActionStatusThread::~ActionStatusThread() = default;

wxThreadError ActionStatusThread::Create(wxDialog *dialog, unsigned int stackSize)
{
    this->dialog = dialog;
    return wxThread::Create(stackSize);
}

wxThread::ExitCode ActionStatusThread::Entry()
{
    // The records reach the file as they are made, not when the main thread
    // is next idle.
    const WorkerLogScope directLog;
    int result = RUN_SUCCEEDED;
    bool outOfStep = false;
    for (CServerAction *service : *services) {
        if (!MyCardDeskFrame::ExecuteAction(dialog, *reader, service, language, &outOfStep)) {
            result = RUN_FAILED;
            break;
        }
    }
    if (result == RUN_SUCCEEDED) {
        // The server is told that no service follows; no answer is awaited.
        std::vector<unsigned char> frame;
        CProvisioningMessage(1, END_OF_ACTIONS).Encode(frame);
        MyCardDeskFrame::writeSSL(frame.data(), static_cast<int>(frame.size()));
    }
    if (dialog != nullptr) {
        auto *event = new wxCommandEvent(wxEVT_THREAD_RETURNED_EVENT, result);
        event->SetInt(outOfStep ? 1 : 0);
        // Queued to the dialog object itself: no window accessor is called
        // off the GUI thread.
        static_cast<wxEvtHandler *>(dialog)->QueueEvent(event);
    }
    return static_cast<ExitCode>(nullptr);
}

MyActionStatusDlg::MyActionStatusDlg(wxWindow *parent) : ActionStatusDlg(parent)
{
    Bind(wxEVT_MESSAGE_EVENT, &MyActionStatusDlg::handleThreadMessage, this);
    Bind(wxEVT_THREAD_RETURNED_EVENT, &MyActionStatusDlg::handleThreadEnd, this);
}

MyActionStatusDlg::~MyActionStatusDlg()
{
    Unbind(wxEVT_MESSAGE_EVENT, &MyActionStatusDlg::handleThreadMessage, this);
    Unbind(wxEVT_THREAD_RETURNED_EVENT, &MyActionStatusDlg::handleThreadEnd, this);
}

void MyActionStatusDlg::handleOnClose(wxCloseEvent &)
{
    // A run cannot be stopped: the dialog stays until the worker has ended.
}

void MyActionStatusDlg::handleThreadMessage(wxCommandEvent &event)
{
    m_messages.push_back({event.GetString(), event.GetId()});
}

void MyActionStatusDlg::handleThreadEnd(wxCommandEvent &event)
{
    m_connectionOutOfStep = event.GetInt() != 0;
    for (const ActionThreadMsg &message : m_messages) {
        switch (message.type) {
        case MESSAGE_INFO:
            ShowMessageBox(this, message.text, _("Information"), wxOK | wxICON_INFORMATION);
            break;
        case MESSAGE_WARNING:
            ShowMessageBox(this, message.text, _("Warning"), wxOK | wxICON_EXCLAMATION);
            break;
        case MESSAGE_ERROR:
            ShowMessageBox(this, message.text, _("Error"), wxOK | wxICON_ERROR);
            break;
        default:
            break;
        }
    }
    EndModal(event.GetId());
}

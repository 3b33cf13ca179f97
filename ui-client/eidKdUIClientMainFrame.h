// Behaviour of the CAN entry dialog: the CAN field, the answer to the CAN
// request server, and the card watcher that cancels the dialog when the card
// leaves the reader.
#pragma once

#include "eidKdUIClient.h"
#include "can_client.h"

#include <wx/event.h>
#include <wx/thread.h>

#include <string>

// Posted by ReaderThread (a wxCommandEvent with id 0) when the card is gone.
wxDECLARE_EVENT(wxEVT_THREAD_RETURNED_EVENT, wxCommandEvent);

class eidKdUIClientMainFrame;

// Watches the reader for as long as a responsive card is in it.
class ReaderThread : public wxThread
{
public:
    explicit ReaderThread(const std::string &readerName);

    // Remembers the dialog to report to and creates the thread.
    wxThreadError Create(eidKdUIClientMainFrame *dialog, unsigned int stackSize);

protected:
    ExitCode Entry() override;

private:
    eidKdUIClientMainFrame *m_dialog = nullptr;
    std::string m_readerName; // UTF-8
};

class eidKdUIClientMainFrame : public eidKdUIDlg
{
public:
    eidKdUIClientMainFrame(long port, const wxString &readerName, bool retry);
    ~eidKdUIClientMainFrame() override;

protected:
    void HandleOnClose(wxCloseEvent &event) override;
    void HandleOnText(wxCommandEvent &event) override;
    void handleCancelButton(wxCommandEvent &event) override;
    void handleOkButton(wxCommandEvent &event) override;
    void handleThreadMessage(wxCommandEvent &event);

    // Connects to the server on 127.0.0.1, exchanges hellos and makes sure
    // the server runs as our own user; every wait is bounded.
    bool ConnectSocket();
    // Sends one command and reads its reply; true when the server answered
    // within the bound.
    bool SendCommand(const char *command);
    // Sends "SET" with the reader name and the CAN (empty when cancelled).
    bool SendCAN(const char *can);

private:
    void ShowInternalError();
    void CloseSocket();

    long m_port;
    wxString m_readerName;
    eidkd::canproto::CanServerConnection m_connection; // to the server
    ReaderThread *m_readerThread;
    bool m_keepingDigits = false; // HandleOnText deletes what is not a digit
};

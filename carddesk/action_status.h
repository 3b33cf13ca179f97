// The run of the selected services: the worker thread that carries them out
// one after the other, and the "Please wait..." dialog that collects its
// messages and shows them once the worker has ended.
#pragma once

#include "CardDesk.h"

#include <wx/thread.h>

#include <vector>

class CPcscReader;
class CServerAction;

// Results of a run, the identifier of its wxEVT_THREAD_RETURNED_EVENT.
enum { RUN_SUCCEEDED = 0, RUN_FAILED = 6 };

// One text of the worker for the user.
struct ActionThreadMsg {
    wxString text;
    int type; // 0 information, 1 warning, 2 error
};

class ActionStatusThread : public wxThread
{
public:
    ActionStatusThread(CPcscReader *reader, std::vector<CServerAction *> *services,
                       const char *language);
    ~ActionStatusThread() override;

    // Stores the dialog and creates the thread with the stack size given.
    virtual wxThreadError Create(wxDialog *dialog, unsigned int stackSize);

protected:
    ExitCode Entry() override;

private:
    wxDialog *dialog = nullptr;
    CPcscReader *reader;
    std::vector<CServerAction *> *services;
    const char *language;
};

class MyActionStatusDlg : public ActionStatusDlg
{
public:
    explicit MyActionStatusDlg(wxWindow *parent);
    ~MyActionStatusDlg() override;

    // Whether the failed run left the conversation with the server out of
    // step, so that the connection cannot be used again.
    bool ConnectionOutOfStep() const { return m_connectionOutOfStep; }

protected:
    void handleOnClose(wxCloseEvent &event) override;
    virtual void handleThreadMessage(wxCommandEvent &event);
    virtual void handleThreadEnd(wxCommandEvent &event);

private:
    std::vector<ActionThreadMsg> m_messages;
    bool m_connectionOutOfStep = false;
};

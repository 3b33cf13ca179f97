// The harness of CardDesk's in-process GUI tests: the application starts as it
// does for a user (private HOME), GoogleTest runs in place of its event loop,
// and every modal dialog is answered by an expectation; a dialog nobody
// expected fails the test and is cancelled.
#pragma once

#define wxTEST_DIALOG_HOOK_CLASS GTestModalHook

#include "app.h"
#include "main_frame.h"
#include "services_wait.h"

#include <gtest/gtest.h>

#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/testing.h>
#include <wx/timer.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

// The dialog whose real modal loop an expectation runs (ExpectRealModal):
// the hooks let its ShowModal through.
extern wxDialog *g_realModalDialog;

// Whether a dialog's real modal loop runs: the one an expectation runs
// (ExpectRealModal), and the wait of a services connection, which ends with
// its worker wherever a slow connection shows it.
inline bool RunsForReal(wxDialog *dialog)
{
    return dialog == g_realModalDialog || dynamic_cast<MyServicesWaitDlg *>(dialog) != nullptr;
}

// Failures of wxTEST_DIALOG become test failures instead of assertions.
class GTestModalHook : public wxTestingModalHook
{
public:
    GTestModalHook(const char *file, int line, const char *func)
        : wxTestingModalHook(file, line, func)
    {
    }

protected:
    int Enter(wxDialog *dialog) override
    {
        if (RunsForReal(dialog))
            return wxID_NONE;
        return wxTestingModalHook::Enter(dialog);
    }
    void ReportFailure(const wxString &message) override { ADD_FAILURE() << message; }
};

extern std::string g_home;       // the process's private HOME
extern std::string g_modules;    // directory of the stand-in modules
extern std::string g_modulePath; // where CardDesk looks for its PKCS#11 module
// True (the default): the process sees no desktop associations, so that the
// programs on its PATH are the only way to open documents. A test binary
// that shows the toolkit's file dialog sets it to false before main runs:
// GTK needs the system's data (MIME database, icons) for that dialog.
extern bool g_noDesktopAssociations;

struct ShownMessage {
    wxString caption;
    wxString message;
    long style;
};

// A message box, answered with `answer`; what it showed lands in `shown`.
class ExpectMessage : public wxExpectModal<wxMessageDialog>
{
public:
    ExpectMessage(std::vector<ShownMessage> &shown, int answer = wxID_OK)
        : wxExpectModal<wxMessageDialog>(answer),
          m_shown(shown)
    {
    }

protected:
    int OnInvoked(wxMessageDialog *dialog) const override
    {
        m_shown.push_back(
            {dialog->GetCaption(), dialog->GetMessage(), dialog->GetMessageDialogStyle()});
        return wxExpectModal<wxMessageDialog>::OnInvoked(dialog);
    }

private:
    std::vector<ShownMessage> &m_shown;
};

// A dialog of type T, answered by `answer` (which sees the dialog before it
// would be shown and returns its result).
template <class T> class ExpectDialog : public wxExpectModalBase<T, ExpectDialog<T>>
{
public:
    explicit ExpectDialog(std::function<int(T *)> answer) : m_answer(std::move(answer)) { }

protected:
    int OnInvoked(T *dialog) const override { return m_answer(dialog); }

private:
    std::function<int(T *)> m_answer;
};

// A dialog that a worker thread ends (a PIN pad dialog): its real modal loop
// runs, with the message boxes that come meanwhile answered by the
// expectations after this one. `whileShown` runs once the loop runs; after
// `limitMs` the test fails and the loop ends with kRealModalTimedOut.
constexpr int kRealModalTimedOut = -2;

template <class T> class ExpectRealModal : public wxExpectModalBase<T, ExpectRealModal<T>>
{
public:
    explicit ExpectRealModal(std::function<void(T *)> whileShown = nullptr, int limitMs = 20000)
        : m_whileShown(std::move(whileShown)),
          m_limitMs(limitMs)
    {
    }

protected:
    int OnInvoked(T *dialog) const override
    {
        wxDialog *outer = g_realModalDialog;
        g_realModalDialog = dialog;
        if (m_whileShown)
            dialog->CallAfter([this, dialog] { m_whileShown(dialog); });
        wxTimer limit;
        limit.Bind(wxEVT_TIMER, [dialog, this](wxTimerEvent &) {
            ADD_FAILURE() << "the modal loop of " << dialog->GetTitle() << " still ran after "
                          << m_limitMs << " ms";
            if (dialog->IsModal())
                dialog->EndModal(kRealModalTimedOut);
        });
        limit.StartOnce(m_limitMs);
        const int result = dialog->ShowModal();
        limit.Stop();
        g_realModalDialog = outer;
        return result;
    }

private:
    std::function<void(T *)> m_whileShown;
    int m_limitMs;
};

std::string ReadFile(const wxString &path);
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644);

MyApp &App();
MyCardDeskFrame *Frame();
// Lets queued events and pending deletions run.
void ProcessPending();
// The user's language set to `language`, and the window made again in it.
void UseLanguage(long language);

template <class T> void CollectWindows(wxWindow *window, std::vector<T *> &found)
{
    if (auto *match = dynamic_cast<T *>(window))
        found.push_back(match);
    for (wxWindow *child : window->GetChildren())
        CollectWindows(child, found);
}

// The windows of one type below `top`, depth first in creation order.
template <class T> std::vector<T *> FindAll(wxWindow *top)
{
    std::vector<T *> found;
    CollectWindows(top, found);
    return found;
}

wxButton *FindButton(wxWindow *top, const wxString &label);
wxNotebook *MainNotebook();
wxNotebook *CertificateNotebook();
void Click(wxWindow *control);
// A screenshot of the whole screen into $CARDDESK_SCREENSHOT_DIR/<name>.png
// when that variable is set (taken by hand, not by the test run).
void Screenshot(const char *name);
void ChooseMenu(int id);

// Log records written since it was created, time stamps removed.
class LogWatch
{
public:
    LogWatch();
    std::vector<std::string> Records() const;

private:
    size_t m_start;
};

// Waits on the services server and the proxy that end: the limits of each
// wait, the bounded socket wait that Cancel interrupts, and the worker that
// runs the connection while the window stays alive.
#pragma once

#include <wx/dialog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <string>

class wxButton;
class wxConfigBase;

// How long each wait may last, in milliseconds. The system-wide settings may
// set each in seconds (ReadServicesWaitLimits).
struct ServicesWaitLimits {
    // "Services/ConnectTimeout": a name lookup, and each address connected to.
    int connectMs = 15000;
    // "Services/ExchangeTimeout": the TLS handshake, and each write and read
    // up to the services list.
    int exchangeMs = 30000;
    // "Services/RunReadTimeout": each read (and write) while a service runs;
    // the server may be working at its certification authority meanwhile.
    int runMs = 120000;
    // "Services/ProxyReplyTimeout": the proxy's status line and headers, in
    // total.
    int proxyReplyMs = 30000;
};

// The limits of the system-wide settings; a key that is absent, not a whole
// number of seconds, or out of 1 to 3600 leaves its default.
ServicesWaitLimits ReadServicesWaitLimits(wxConfigBase *config);

// The bounds of a certificate status check, from the system-wide settings
// in the same way ("Certificates/OcspConnectTimeout",
// "Certificates/OcspAnswerTimeout" in seconds, "Certificates/OcspMaxAnswerKB"
// in kilobytes, 1 to 1024).
struct StatusWaitLimits {
    int connectMs = 15000;
    // Sending the request and receiving the whole answer.
    int answerMs = 15000;
    size_t maxAnswerBytes = 64 * 1024;
};
StatusWaitLimits ReadStatusWaitLimits(wxConfigBase *config);

// One wait with a limit, for the step named (for the log). Cancel reaches it
// through the flag, seen within a tenth of a second.
class BoundedWait
{
public:
    enum Outcome { Ready, TimedOut, Cancelled, Failed };

    BoundedWait(std::string step, int limitMs, const std::atomic<bool> *cancel);

    // Until the socket is readable (or writable), the limit reached or the
    // flag set. Failed: poll() itself failed.
    Outcome ForSocket(int fd, bool write);
    // Until `ready` holds, checked at each wake-up of `wait` (which waits
    // at most the time it is given and says whether it should stop).
    Outcome Until(const std::function<bool(std::chrono::milliseconds)> &wait);

    // The record of a wait that ended without its event: the time-out, which
    // step and how long it waited, or the user's cancel.
    void LogEnd(Outcome outcome) const;

    const std::string &Step() const { return m_step; }

private:
    std::string m_step;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_deadline;
    const std::atomic<bool> *m_cancel;
};

// The "Please wait..." dialog of a connection to the services server, with
// its Cancel button. It is shown only when the wait lasts; Cancel (or a close
// request) sets the flag the worker watches, and the dialog stays until the
// worker has ended.
class MyServicesWaitDlg : public wxDialog
{
public:
    // `message` says what is waited for; by default the services connection.
    MyServicesWaitDlg(wxWindow *parent, std::atomic<bool> &cancel,
                      const wxString &message = wxString());
    ~MyServicesWaitDlg() override;

    // Whether the user pressed Cancel (or asked to close the dialog).
    bool Cancelled() const { return m_cancelled; }

protected:
    void HandleCancel(wxCommandEvent &event);
    void HandleClose(wxCloseEvent &event);
    void HandleWorkerEnd(wxCommandEvent &event);

private:
    void Cancel();

    std::atomic<bool> &m_cancel;
    wxButton *m_cancelButton;
    bool m_cancelled = false;
};

// Runs `work` on a worker thread while the main thread waits for it: for the
// first half second the windows repaint but take no input; after that the
// modal MyServicesWaitDlg shows until the work has ended. The work touches
// no window; it ends by itself (its waits are bounded) or soon after Cancel
// set `cancel`. True when the user pressed Cancel before the work's end was
// seen; the work has ended in every case when this returns. The toolkit
// hands a window manager's close request to the first half second's waits:
// the caller keeps `parent` from being destroyed meanwhile.
bool RunServicesWork(wxWindow *parent, std::atomic<bool> &cancel,
                     const std::function<void()> &work, const wxString &message = wxString());

/*
 * Reads the configured wait limits, bounds single waits by a deadline and a cancel flag, and runs
 * services work on a worker thread while the main thread waits. RunServicesWork starts a detached
 * ServicesWorkThread that shares a SharedWork with it. The main thread then waits up to half a
 * second for the end while windows repaint, and only after that shows MyServicesWaitDlg modally.
 * On finishing, the worker sets done under the mutex, queues an end event to the dialog if one is
 * registered, and wakes the waiters. The dialog's Cancel sets the atomic flag that the work's
 * BoundedWait calls check each slice.
 */
#include "services_wait.h"

#include "accessible_name.h"
#include "carddesk_log.h"
#include "events.h"
#include "images.h"
#include "settings_keys.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/config.h>
#include <wx/evtloop.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Cancel is seen at least this often.
constexpr milliseconds kCancelSlice(100);
// A wait shorter than this shows no dialog.
constexpr milliseconds kQuietWait(500);

// Returns the setting in milliseconds. A missing config or key, or a value not read as a number,
// gives defaultMs silently; a value outside 1 to 3600 seconds gives defaultMs with a log record.
// For example, 20 gives 20000, while 0 or 4000 gives defaultMs.
int ReadLimit(wxConfigBase *config, const char *key, int defaultMs)
{
    long seconds = 0;
    if (config == nullptr || !config->Read(key, &seconds))
        return defaultMs;
    if (seconds < 1 || seconds > 3600) {
        wxLogMessage("%s=%ld is out of 1 to 3600 seconds: %d s is used", key, seconds,
                     defaultMs / 1000);
        return defaultMs;
    }
    // At most 3600 s, which is 3600000 ms, so the product fits in an int.
    return static_cast<int>(seconds) * 1000;
}

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

} // namespace

StatusWaitLimits ReadStatusWaitLimits(wxConfigBase *config)
{
    StatusWaitLimits limits;
    // Each field's struct default is passed in, so an absent key leaves that field unchanged.
    limits.connectMs = ReadLimit(config, kOcspConnectTimeoutKey, limits.connectMs);
    limits.answerMs = ReadLimit(config, kOcspAnswerTimeoutKey, limits.answerMs);
    long kilobytes = 0;
    if (config != nullptr && config->Read(kOcspMaxAnswerKey, &kilobytes)) {
        // Kilobytes, so 128 gives 131072 bytes. An out-of-range value keeps the 65536 default and
        // is logged; an absent key is not logged.
        if (kilobytes >= 1 && kilobytes <= 1024)
            limits.maxAnswerBytes = static_cast<size_t>(kilobytes) * 1024;
        else
            wxLogMessage("%s=%ld is out of 1 to 1024 KB: %d KB is used", kOcspMaxAnswerKey,
                         kilobytes, static_cast<int>(limits.maxAnswerBytes / 1024));
    }
    return limits;
}

ServicesWaitLimits ReadServicesWaitLimits(wxConfigBase *config)
{
    ServicesWaitLimits limits;
    limits.connectMs = ReadLimit(config, kConnectTimeoutKey, limits.connectMs);
    limits.exchangeMs = ReadLimit(config, kExchangeTimeoutKey, limits.exchangeMs);
    limits.runMs = ReadLimit(config, kRunReadTimeoutKey, limits.runMs);
    limits.proxyReplyMs = ReadLimit(config, kProxyReplyTimeoutKey, limits.proxyReplyMs);
    return limits;
}

BoundedWait::BoundedWait(std::string step, int limitMs, const std::atomic<bool> *cancel)
    : m_step(std::move(step)),
      m_start(Clock::now()),
      m_deadline(m_start + milliseconds(limitMs)),
      m_cancel(cancel)
{
}

// Each slice is the time left, capped at kCancelSlice and at least 1 ms. For example, with 250 ms
// left the slices are 100, 100, then about 50 ms.
BoundedWait::Outcome BoundedWait::Until(const std::function<bool(milliseconds)> &wait)
{
    for (;;) {
        // Checked before the deadline, so a cancel seen at the same moment as the deadline reports
        // Cancelled rather than TimedOut.
        if (m_cancel != nullptr && m_cancel->load())
            return Cancelled;
        const Clock::time_point now = Clock::now();
        if (now >= m_deadline)
            return TimedOut;
        const auto left = std::chrono::duration_cast<milliseconds>(m_deadline - now);
        // The 1 ms floor stops a remainder under a millisecond, truncated to 0 by duration_cast,
        // from becoming a zero-time wait.
        if (wait(std::max(milliseconds(1), std::min(left, kCancelSlice))))
            return Ready;
    }
}

BoundedWait::Outcome BoundedWait::ForSocket(int fd, bool write)
{
    bool failed = false;
    // EINTR counts as a slice in which nothing happened, so the loop goes on. Any other poll error
    // stops the wait.
    const Outcome outcome = Until([fd, write, &failed](milliseconds slice) {
        pollfd entry = {fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        const int ready = poll(&entry, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno != EINTR)
            failed = true;
        // An error or a hang-up is for the read or write to report.
        return ready > 0 || failed;
    });
    // A poll failure overrides the Ready that the same slice returned.
    return failed ? Failed : outcome;
}

void BoundedWait::LogEnd(Outcome outcome) const
{
    const double waited = Seconds(Clock::now() - m_start);
    // Ready and Failed leave no record here.
    if (outcome == TimedOut)
        wxLogMessage("Time-out after %.1f s while %s", waited, m_step);
    else if (outcome == Cancelled)
        wxLogMessage("Request canceled by user after %.1f s while %s", waited, m_step);
}

MyServicesWaitDlg::MyServicesWaitDlg(wxWindow *parent, std::atomic<bool> &cancel,
                                     const wxString &message)
    : wxDialog(parent, wxID_ANY, _("Please wait..."), wxDefaultPosition, wxDefaultSize, wxCAPTION),
      m_cancel(cancel)
{
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    auto *picture = new wxStaticBitmap(this, wxID_ANY, *waiting_png_to_wx_bitmap());
    accessible::HideDecoration(picture);
    row->Add(picture, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    auto *text = new wxStaticText(
        this, wxID_ANY,
        message.empty() ? _("Connecting to the authentication server...") : message);
    row->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    sizer->Add(row, 1, wxEXPAND | wxALL, 5);
    m_cancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"));
    sizer->Add(m_cancelButton, 0, wxALIGN_RIGHT | wxALL, 10);
    SetSizer(sizer);
    Layout();
    sizer->Fit(this);
    Centre(wxBOTH);

    // Bound on the button and not skipped, so the click never reaches wxDialog's own wxID_CANCEL
    // handling, which would end the modal loop before the worker has ended.
    m_cancelButton->Bind(wxEVT_BUTTON, &MyServicesWaitDlg::HandleCancel, this);
    Bind(wxEVT_CLOSE_WINDOW, &MyServicesWaitDlg::HandleClose, this);
    Bind(wxEVT_THREAD_RETURNED_EVENT, &MyServicesWaitDlg::HandleWorkerEnd, this);
}

MyServicesWaitDlg::~MyServicesWaitDlg()
{
    m_cancelButton->Unbind(wxEVT_BUTTON, &MyServicesWaitDlg::HandleCancel, this);
    Unbind(wxEVT_CLOSE_WINDOW, &MyServicesWaitDlg::HandleClose, this);
    Unbind(wxEVT_THREAD_RETURNED_EVENT, &MyServicesWaitDlg::HandleWorkerEnd, this);
}

void MyServicesWaitDlg::Cancel()
{
    // Repeated clicks or close requests do nothing after the first.
    if (m_cancelled)
        return;
    m_cancelled = true;
    m_cancel = true;
    // The dialog closes when the worker has noticed.
    m_cancelButton->Disable();
}

void MyServicesWaitDlg::HandleCancel(wxCommandEvent &)
{
    Cancel();
}

void MyServicesWaitDlg::HandleClose(wxCloseEvent &event)
{
    Cancel();
    // Vetoed so the window manager cannot take the dialog away while the worker still runs.
    if (event.CanVeto())
        event.Veto();
}

void MyServicesWaitDlg::HandleWorkerEnd(wxCommandEvent &)
{
    // An end event queued before ShowModal started is handled once the modal loop runs, and it
    // ends the loop then.
    if (IsModal())
        EndModal(wxID_OK);
}

namespace {

// What the main thread and the worker share: the worker's end, and the
// dialog to tell of it while one waits for it.
struct SharedWork {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable ended;
    // Set once, by the worker, under the mutex; the condition's predicates read it.
    bool done = false;
    // Non-null only while the main thread's dialog is registered. It is set and cleared under the
    // mutex, so the worker never queues to a dialog that is gone.
    wxEvtHandler *dialog = nullptr;
};

// Detached, so it deletes itself when Entry returns; SharedWork outlives it through the shared_ptr
// that both sides hold.
class ServicesWorkThread : public wxThread
{
public:
    explicit ServicesWorkThread(std::shared_ptr<SharedWork> shared)
        : wxThread(wxTHREAD_DETACHED),
          m_shared(std::move(shared))
    {
    }

protected:
    ExitCode Entry() override
    {
        {
            // The records reach the file as they are made, not when the
            // main thread is next idle.
            const WorkerLogScope directLog;
            // The work runs outside the mutex; only its end is published under the lock.
            m_shared->work();
        }
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->done = true;
        // Queued to the dialog object itself: no window accessor is called
        // off the main thread. The main thread takes the dialog away under
        // the same lock.
        if (m_shared->dialog != nullptr)
            m_shared->dialog->QueueEvent(new wxCommandEvent(wxEVT_THREAD_RETURNED_EVENT));
        m_shared->ended.notify_all();
        return static_cast<ExitCode>(nullptr);
    }

private:
    std::shared_ptr<SharedWork> m_shared;
};

} // namespace

bool RunServicesWork(wxWindow *parent, std::atomic<bool> &cancel, const std::function<void()> &work,
                     const wxString &message)
{
    auto shared = std::make_shared<SharedWork>();
    shared->work = work;
    auto *thread = new ServicesWorkThread(shared);
    // When the thread cannot be created or run, the work runs on the calling thread with no
    // dialog, and no cancel is possible.
    if (thread->Create() != wxTHREAD_NO_ERROR || thread->Run() != wxTHREAD_NO_ERROR) {
        // A detached thread that never ran is deleted here.
        delete thread;
        wxLogMessage("The services connection worker could not be started: the main thread "
                     "connects");
        work();
        return false;
    }
    // Waits at most one slice, returning true as soon as done is set; the predicate absorbs
    // spurious wake-ups.
    const auto waitForEnd = [&shared](milliseconds slice) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        return shared->ended.wait_for(lock, slice, [&shared] { return shared->done; });
    };

    // A connection takes some tens of milliseconds: no dialog flashes for it.
    // Meanwhile the windows repaint, and input waits.
    const Clock::time_point quietEnd = Clock::now() + kQuietWait;
    // A first 10 ms wait outside the event loop catches quick work.
    bool done = waitForEnd(milliseconds(10));
    if (!done) {
        // Outside an event loop (before the main loop runs), one of its own.
        std::unique_ptr<wxGUIEventLoop> ownLoop;
        wxEventLoopBase *loop = wxEventLoopBase::GetActive();
        if (loop == nullptr) {
            ownLoop.reset(new wxGUIEventLoop);
            loop = ownLoop.get();
        }
        // Makes the loop the active one for the YieldFor calls below.
        wxEventLoopActivator active(loop);
        while (!done && Clock::now() < quietEnd) {
            // Only UI-category events are dispatched. Rounds of yielding plus a wait of up to 10
            // ms repeat until quietEnd, about 500 ms after the start.
            loop->YieldFor(wxEVT_CATEGORY_UI);
            done = waitForEnd(milliseconds(10));
        }
    }
    bool cancelled = false;
    if (!done) {
        MyServicesWaitDlg dialog(parent, cancel, message);
        {
            // Rechecked under the lock. If the worker ended after the last wait, no event would
            // reach this dialog, so ShowModal is skipped rather than waiting with no end.
            std::lock_guard<std::mutex> lock(shared->mutex);
            done = shared->done;
            if (!done)
                shared->dialog = &dialog;
        }
        if (!done) {
            // The dialog's Cancel button under the normal pointer.
            wxBusyCursorSuspender normalCursor;
            dialog.ShowModal();
        }
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            // Unregistered under the worker's lock before the dialog is destroyed at the end of
            // this block.
            shared->dialog = nullptr;
        }
        cancelled = dialog.Cancelled();
        std::unique_lock<std::mutex> lock(shared->mutex);
        // Returns at once when done has been seen. It keeps the rule that the work has ended on
        // return, whatever ended the modal loop.
        shared->ended.wait(lock, [&shared] { return shared->done; });
    }
    // The worker's records before those that follow.
    wxLog::FlushActive();
    return cancelled;
}

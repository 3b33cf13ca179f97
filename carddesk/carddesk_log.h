// CardDesk's log file: the records of every thread, written by the thread
// that makes them, in the order they are made.
#pragma once

#include <wx/log.h>

#include <cstdio>
#include <mutex>

class CardDeskLog : public wxLogStderr
{
public:
    explicit CardDeskLog(FILE *file);

protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;

private:
    std::mutex m_mutex;
};

// For its lifetime, the records of the calling worker thread go straight to
// the program's log file instead of waiting in the toolkit's queue for the
// main thread. Nothing changes on the main thread, or when the active log
// target is another (a test's, say).
class WorkerLogScope
{
public:
    WorkerLogScope();
    ~WorkerLogScope();
    WorkerLogScope(const WorkerLogScope &) = delete;
    WorkerLogScope &operator=(const WorkerLogScope &) = delete;

private:
    bool m_set = false;
    wxLog *m_previous = nullptr;
};

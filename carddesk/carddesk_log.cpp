#include "carddesk_log.h"

#include <wx/thread.h>

namespace {

// The toolkit's formatting, with the time stamp formatted once for each
// second: the stamp has no finer field, and formatting a date is dear.
class StampOncePerSecond : public wxLogFormatter
{
protected:
    wxString FormatTimeMS(wxLongLong_t msec) const override
    {
        const wxString &format = wxLog::GetTimestamp();
        // A format with milliseconds (%l) changes within a second.
        if (format.empty() || format.find("%l") != wxString::npos)
            return wxLogFormatter::FormatTimeMS(msec);
        const wxLongLong_t second = msec >= 0 ? msec / 1000 : (msec - 999) / 1000;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (second != m_second || format != m_format) {
            m_text = wxLogFormatter::FormatTimeMS(msec);
            m_second = second;
            m_format = format;
        }
        return m_text;
    }

private:
    mutable std::mutex m_mutex;
    mutable wxLongLong_t m_second = 0;
    mutable wxString m_format;
    mutable wxString m_text;
};

} // namespace

CardDeskLog::CardDeskLog(FILE *file) : wxLogStderr(file)
{
    delete SetFormatter(new StampOncePerSecond);
}

void CardDeskLog::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    wxLogStderr::DoLogRecord(level, msg, info);
}

WorkerLogScope::WorkerLogScope()
{
    if (wxThread::IsMain())
        return;
    // From a worker thread: its own target if it has one, else the main one.
    auto *log = dynamic_cast<CardDeskLog *>(wxLog::GetActiveTarget());
    if (log == nullptr)
        return;
    m_previous = wxLog::SetThreadActiveTarget(log);
    m_set = true;
}

WorkerLogScope::~WorkerLogScope()
{
    if (m_set)
        wxLog::SetThreadActiveTarget(m_previous);
}

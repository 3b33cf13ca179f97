// A log target for tests that keeps the program's records in memory.
#pragma once

#include <wx/log.h>

#include <string>
#include <vector>

class CollectingLog : public wxLog
{
public:
    std::vector<std::string> lines;

protected:
    void DoLogRecord(wxLogLevel, const wxString &msg, const wxLogRecordInfo &) override
    {
        lines.push_back(msg.ToStdString());
    }
};

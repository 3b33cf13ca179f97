// Reader monitors: one thread per cached reader, which drops the reader's
// cache entry when no responsive card is in the reader or the server stops.
#pragma once

#include <chrono>
#include <string>

namespace uiserver {

// Starts the reader's monitor; false when no thread could be started.
bool StartReaderMonitor(const std::string &readerName);

// Waits, at most for the given time, until every monitor has ended. The
// monitors end at once after RequestStop.
void WaitForReaderMonitors(std::chrono::milliseconds limit);

} // namespace uiserver

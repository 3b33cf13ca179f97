// The server's threads: starting them detached, the stop signals' mask, the
// stack scrub at a thread's end, and the stop flag with the sleeps it ends.
#pragma once

#include <atomic>
#include <chrono>

namespace uiserver {

// Set once when the server stops; read by the accept loop, the reader
// monitors and a CAN request.
extern std::atomic<bool> bStop;

// Sets bStop and wakes every SleepUnlessStopping.
void RequestStop();

// Sleeps up to the given time; returns early (false) once the server stops.
bool SleepUnlessStopping(std::chrono::milliseconds total);

// Starts a detached thread with a small stack. The stop signals stay blocked
// in every thread but the main one, which is the thread that must wake up
// for them.
bool StartDetachedThread(void *(*entry)(void *), void *arg);

// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) SIGHUP, SIGINT and SIGTERM in
// the calling thread.
void BlockStopSignals(int how);

// Zeroes the stack below the caller. The C library's string routines and the
// dynamic linker's lazy binding leave copies of message bytes, a CAN among
// them, in stack temporaries and register spills. Connection and monitor
// threads clear them from their thread entry, before they end.
void ScrubStack();

} // namespace uiserver

// The CAN request behind PACE: the answer from the cache, or the dialog
// program started to ask the user, and the hand-over of the dialog's answer
// from its own connection to the waiting request.
#pragma once

#include <string>

namespace uiserver {

// The listening port, passed to the dialog program; StartServer sets it
// before the first connection is accepted.
extern int g_port;

// The whole CAN request of a PACE command. Holds g_cs throughout, so requests
// are served one at a time. The destination receives at most maxLength
// characters and stays terminated.
bool RequestPaceCan(const std::string &readerName, int maxLength, int retryCounter,
                    char *destination, int capacity, bool *fromCache);

// Runs the dialog program for the reader to its end (or to the stop).
bool ExecuteUiProcess(const std::string &readerName, int maxLength, int retryCounter);

// UISTARTED on the connection `sock`: the dialog has announced itself.
void NoteUiStarted(int sock);

// The connection `sock` has ended; if it carried the dialog, a waiting
// request stops watching it.
void ForgetUiConnection(int sock);

// True while `sock` is the dialog's connection (it sent UISTARTED) and a
// request waits for its answer.
bool IsAwaitedUiConnection(int sock);

// SET: the dialog's answer, kept only while a request waits for one.
void StoreCanAnswer(const char *can);

// Ends the hand-over: nothing more is taken, and the answer is wiped.
void CloseCanAnswer();

// Wakes a request waiting for the dialog's answer, after RequestStop.
void WakeCanRequest();

} // namespace uiserver

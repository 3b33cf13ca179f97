// The CAN request and the hand-over of the dialog's answer.

#include "can_request.h"

#include "can_cache.h"
#include "eidkd_paths.h"
#include "protocol.h"
#include "secure_wipe.h"
#include "threads.h"
#include "trace.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

// Compile-time setting; a test build points it into its own tree.
#ifndef UISERVER_UI_CLIENT
#define UISERVER_UI_CLIENT EIDKD_UI_CLIENT
#endif

extern char **environ;

namespace uiserver {

int g_port = 0;

namespace {

using eidkd::SecureWipe;

// The hand-over of the dialog's answer. The dialog's own connection sends
// UISTARTED and SET while the waiting request holds g_cs (and the dialog waits
// for SET's reply), so the hand-over has a lock of its own, g_csCan, which is
// never held for long, and one condition variable, g_canCv, which wakes the
// request at UISTARTED, at SET, when the dialog's connection ends and at the
// stop. g_bCanRequestWaiting tells SET whether a request takes an answer now.
// Created once and never destroyed: detached connection threads may still
// use them while the process exits.
std::mutex *const g_csCan = new std::mutex;
std::condition_variable *const g_canCv = new std::condition_variable;
char g_requestedCan[kCanFieldSize] = {};
bool g_bCanRequestWaiting = false;
bool g_bCanUIConnected = false;
bool g_bCanRequestProcessed = false;
int g_uiSocket = -1;

// How long the request waits for the dialog's UISTARTED after the dialog ended.
constexpr std::chrono::seconds kUiConnectTimeout {5};
// The request also polls the dialog's socket for an error at this interval.
constexpr std::chrono::seconds kSocketPollInterval {1};

// The request's side of the dialog's answer: from OpenCanAnswer to
// CloseCanAnswer a SET is taken into g_requestedCan.
void OpenCanAnswer()
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    SecureWipe(g_requestedCan, sizeof(g_requestedCan));
    g_bCanUIConnected = false;
    g_bCanRequestProcessed = false;
    g_uiSocket = -1;
    g_bCanRequestWaiting = true;
}

// Waits, after the dialog has ended, for its announcement and then for its
// answer for as long as its connection is alive, and copies at most `count`
// characters of the answer; the caller's destination is zeroed and longer, so
// it stays terminated. The stop ends both waits.
bool TakeCanAnswer(char *destination, size_t count)
{
    std::unique_lock<std::mutex> lock(*g_csCan);
    g_canCv->wait_for(lock, kUiConnectTimeout, [] { return g_bCanUIConnected || bStop; });
    if (!g_bCanUIConnected) {
        Trace("UI not connected after 5 seconds timeout");
        return false;
    }
    while (!g_bCanRequestProcessed && !bStop && checkSocketAlive(g_uiSocket))
        g_canCv->wait_for(lock, kSocketPollInterval);
    if (!g_bCanRequestProcessed) {
        Trace("CAN not processed, client socket is not alive");
        return false;
    }
    const size_t length = strnlen(g_requestedCan, sizeof(g_requestedCan) - 1);
    memcpy(destination, g_requestedCan, length < count ? length : count);
    return true;
}

} // namespace

void NoteUiStarted(int sock)
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    g_bCanUIConnected = true;
    g_uiSocket = sock;
    g_canCv->notify_all();
}

void ForgetUiConnection(int sock)
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    if (g_uiSocket != sock)
        return;
    g_uiSocket = -1;
    g_canCv->notify_all();
}

bool IsAwaitedUiConnection(int sock)
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    return g_bCanRequestWaiting && g_uiSocket == sock;
}

// SET's side: the answer is kept only while a request waits for one; any
// other SET has nobody to take it, and its CAN is not kept.
void StoreCanAnswer(const char *can)
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    if (!g_bCanRequestWaiting)
        return;
    SecureWipe(g_requestedCan, sizeof(g_requestedCan));
    const size_t length = strlen(can);
    if (length <= kCanFieldSize - 1)
        memcpy(g_requestedCan, can, length);
    g_bCanRequestProcessed = true;
    g_canCv->notify_all();
}

void CloseCanAnswer()
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    g_bCanRequestWaiting = false;
    g_bCanRequestProcessed = false;
    SecureWipe(g_requestedCan, sizeof(g_requestedCan));
}

void WakeCanRequest()
{
    {
        // Taking the mutex orders bStop with the waiter's predicate checks.
        std::lock_guard<std::mutex> lock(*g_csCan);
    }
    g_canCv->notify_all();
}

bool ExecuteUiProcess(const std::string &readerName, int maxLength, int retryCounter)
{
    (void)maxLength; // the dialog does not need it
    Trace("Start ExecuteUiProcess() for reader : %s", readerName.c_str());
    std::string portText = std::to_string(g_port);
    std::string counterText = std::to_string(retryCounter);
    std::string program = UISERVER_UI_CLIENT;
    char *argv[] = {program.data(),
                    const_cast<char *>("-p"),
                    portText.data(),
                    const_cast<char *>("-r"),
                    const_cast<char *>(readerName.c_str()),
                    const_cast<char *>("-c"),
                    counterText.data(),
                    nullptr};

    // Started directly, with default signal handling and nothing of ours
    // inherited beyond the standard streams.
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGHUP);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    if (rc == 0) {
        // Wait for the dialog to end; a stop of the server ends the wait.
        while (true) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid || (done == -1 && errno != EINTR))
                break;
            if (!SleepUnlessStopping(std::chrono::milliseconds(50)))
                break;
        }
    }
    Trace("End ExecuteUiProcess() for reader : %s", readerName.c_str());
    return true;
}

bool RequestPaceCan(const std::string &readerName, int maxLength, int retryCounter,
                    char *destination, int capacity, bool *fromCache)
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    *fromCache = false;
    Trace("-- Start RequestPaceCan() for reader : %s --", readerName.c_str());
    bool result = false;
    if (GetFromCache(readerName, destination, capacity)) {
        *fromCache = true;
        result = true;
    } else if (bStop) {
        // A stopping server starts no dialog: nobody would take its answer.
        Trace("Server is stopping, UI not started");
    } else {
        OpenCanAnswer();
        ExecuteUiProcess(readerName, maxLength, retryCounter);
        // At most maxLength characters, and room for the zero byte.
        size_t n = static_cast<size_t>(maxLength);
        if (n + 1 > static_cast<size_t>(capacity))
            n = static_cast<size_t>(capacity) - 1;
        result = TakeCanAnswer(destination, n);
        CloseCanAnswer();
    }
    Trace("-- End RequestPaceCan() for reader : %s --", readerName.c_str());
    return result;
}

} // namespace uiserver

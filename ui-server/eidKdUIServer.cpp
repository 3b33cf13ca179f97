// eidKdUIServer: the CAN request server.
//
// The PKCS#11 module asks this background program, over a loopback TCP
// connection, for the Card Access Number of a contactless card. The answer
// comes from a per-reader cache that lives until the card leaves the reader,
// or from the dialog program eidKdUIClient, which the server starts and which
// connects back to deliver what the user typed.

#include "can_protocol.h"
#include "eidkd_paths.h"
#include "pcsc_handles.h"
#include "peer_user.h"
#include "secure_wipe.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <winscard.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Compile-time settings; a test build overrides them to point into its own
// tree and to switch the trace on.
#ifndef UISERVER_PORT_FILE
#define UISERVER_PORT_FILE EIDKD_PORT_FILE
#endif
#ifndef UISERVER_TRACE_FILE
#define UISERVER_TRACE_FILE EIDKD_TRACE_FILE
#endif
#ifndef UISERVER_UI_CLIENT
#define UISERVER_UI_CLIENT EIDKD_UI_CLIENT
#endif
#ifndef UISERVER_ENABLE_LOG
#define UISERVER_ENABLE_LOG 0
#endif

extern char **environ;

namespace {

// ---------------------------------------------------------------------------
// Process-wide state

// Read by the accept thread while the main thread closes it at the stop.
std::atomic<int> ListenSocket {-1};
int g_port = 0;
pthread_t hThread;
std::atomic<bool> bStop {false};
std::atomic<bool> keepRunning {true};
const bool g_bEnableLog = UISERVER_ENABLE_LOG != 0;

// The mutexes, the cache and the monitor bookkeeping are used by detached
// threads that may still run while the process exits, so they are created
// once and never destroyed.
std::recursive_mutex *g_cs = nullptr;
std::recursive_mutex *g_csLog = nullptr;

// The dialog's answer. SET hands it over without g_cs, which the waiting
// request holds while the dialog runs (and the dialog waits for SET's reply),
// so the buffer has a lock of its own, g_csCan, which is never held for long.
// g_bCanRequestWaiting tells SET whether a request takes an answer now.
std::mutex *g_csCan = nullptr;
char g_requestedCan[7] = {};
bool g_bCanRequestWaiting = false;
std::atomic<bool> g_bCanUIConnected {false};
std::atomic<bool> g_bCanRequestProcessed {false};
std::atomic<int> g_uiSocket {-1};

using namespace eidkd::canproto;
using eidkd::SecureWipe;
using eidkd::UniqueFd;
using eidkd::WipedArray;
using eidkd::WipedBuffer;

constexpr size_t kRecvBufferSize = kMessageSize;
// A CAN has 6 digits. The peer states the maximum length it can take; larger
// values buy nothing and are cut to this, so the buffer it sizes stays small.
constexpr int kMaxCanLengthCap = 64;
constexpr size_t kCanFieldSize = 7; // 6 characters and a zero byte
constexpr size_t kAllOnes = static_cast<size_t>(-1);

// Stack size of connection and monitor threads; their frames are small.
constexpr size_t kThreadStackSize = 256 * 1024;

// The wait before accepting again after the process ran out of resources.
constexpr std::chrono::milliseconds kAcceptRetryDelay {100};

// Zeroes the stack below the caller. The C library's string routines and the
// dynamic linker's lazy binding leave copies of message bytes, a CAN among
// them, in stack temporaries and register spills. Connection and monitor
// threads clear them from their thread entry, before they end: glibc keeps
// the top 16 KiB of a finished thread's stack for the next thread and hands
// the deeper part back to the kernel, so the scrub covers the part that is
// kept and stays inside it (scrubbing deeper would only add page faults).
// The program itself is linked with immediate binding.
constexpr size_t kStackScrubSize = 12 * 1024;

__attribute__((noinline)) void ScrubStack()
{
    char area[kStackScrubSize];
    explicit_bzero(area, sizeof(area));
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

// ---------------------------------------------------------------------------
// Files in world-writable directories

// Opens a file for writing without following a symbolic link and only when
// it is a regular file of our own user with no other name, so that nobody
// can redirect what the server writes: a hard link made by another user to
// one of our files elsewhere would otherwise pass as ours. Returns -1 when
// the file cannot or must not be used.
int OpenOwnFile(const char *path, int extraFlags)
{
    UniqueFd fd(
        open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags, 0666));
    if (!fd.valid())
        return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()
        || st.st_nlink != 1)
        return -1;
    return fd.release();
}

// ---------------------------------------------------------------------------
// Trace

__attribute__((format(printf, 1, 2))) void Trace(const char *format, ...)
{
    if (!g_bEnableLog)
        return;
    std::lock_guard<std::recursive_mutex> lock(*g_csLog);
    int fd = OpenOwnFile(UISERVER_TRACE_FILE, O_APPEND);
    if (fd < 0)
        return;
    FILE *f = fdopen(fd, "a");
    if (!f) {
        close(fd);
        return;
    }
    char timeText[128] = {};
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &local);
    fprintf(f, "%s (TID=%.16llX) ", timeText, static_cast<unsigned long long>(gettid()));
    va_list args;
    va_start(args, format);
    vfprintf(f, format, args);
    va_end(args);
    fputc('\n', f);
    fclose(f);
}

// ---------------------------------------------------------------------------
// Threads

// Starts a detached thread. The stop signals stay blocked in every thread
// but the main one, which is the thread that must wake up for them.
bool StartDetachedThread(void *(*entry)(void *), void *arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kThreadStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

void BlockStopSignals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(how, &set, nullptr);
}

// ---------------------------------------------------------------------------
// Sockets

bool SendData(int sock, const char *data, size_t length)
{
    if (length == kAllOnes)
        length = strlen(data);
    while (length > 0) {
        // MSG_NOSIGNAL: a peer that has gone must not kill the server with SIGPIPE.
        ssize_t sent = send(sock, data, length, MSG_NOSIGNAL);
        if (sent == 0 || sent == -1)
            return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool checkSocketAlive(int sock)
{
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return false;
    return error == 0;
}

// ---------------------------------------------------------------------------
// CAN cache

struct CardEntry {
    std::string readerName;
    char can[kCanFieldSize] = {};

    CardEntry(const std::string &name, const char *text) : readerName(name)
    {
        strncpy(can, text, kCanFieldSize - 1);
    }
    CardEntry(const CardEntry &other) : readerName(other.readerName)
    {
        memcpy(can, other.can, kCanFieldSize);
    }
    CardEntry &operator=(const CardEntry &other)
    {
        readerName = other.readerName;
        memcpy(can, other.can, kCanFieldSize);
        return *this;
    }
    ~CardEntry() { SecureWipe(can, kCanFieldSize); }
};

std::vector<CardEntry> *g_cacheList = nullptr;

// Reader monitors: counted so that the stop can wait for them (bounded);
// the condition variable also wakes their polling sleep at the stop.
std::mutex *g_monitorMutex = nullptr;
std::condition_variable *g_monitorCv = nullptr;
int g_monitorCount = 0;

// pcsc-lite's client library fills a process-wide copy of the reader states
// in SCardGetStatusChange; the monitors take turns with their PC/SC calls.
std::mutex *g_pcscMutex = nullptr;

void *ReaderMonitorThread(void *arg);

void AddToCache(const std::string &readerName, const char *can)
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    // A CAN has at most 6 characters; a longer one cannot be right, so it is
    // refused and the cache stays as it was.
    if (strlen(can) > kCanFieldSize - 1) {
        Trace("CAN for reader \"%s\" too long, not cached", readerName.c_str());
        return;
    }
    for (CardEntry &entry : *g_cacheList) {
        if (entry.readerName == readerName) {
            SecureWipe(entry.can, kCanFieldSize);
            memcpy(entry.can, can, strlen(can));
            return;
        }
    }
    if (bStop)
        return; // no new monitor once the stop has begun
    {
        CardEntry entry(readerName, can);
        g_cacheList->push_back(entry);
    }
    auto *name = new std::string(readerName);
    {
        std::lock_guard<std::mutex> monitors(*g_monitorMutex);
        ++g_monitorCount;
    }
    if (!StartDetachedThread(ReaderMonitorThread, name)) {
        // Without a monitor nobody would ever drop the entry.
        {
            std::lock_guard<std::mutex> monitors(*g_monitorMutex);
            --g_monitorCount;
        }
        delete name;
        g_cacheList->pop_back();
    }
}

// Copies the reader's CAN with its zero byte. A CAN that does not fit the
// destination is reported as not cached: a shortened CAN would be a wrong one.
bool GetFromCache(const std::string &readerName, char *destination, int capacity)
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    for (const CardEntry &entry : *g_cacheList) {
        if (entry.readerName == readerName) {
            size_t len = strnlen(entry.can, kCanFieldSize - 1);
            if (capacity <= 0 || len + 1 > static_cast<size_t>(capacity))
                return false;
            memcpy(destination, entry.can, len);
            destination[len] = 0;
            return true;
        }
    }
    return false;
}

void RemoveFromCache(const std::string &readerName)
{
    std::lock_guard<std::recursive_mutex> lock(*g_cs);
    for (auto it = g_cacheList->begin(); it != g_cacheList->end(); ++it) {
        if (it->readerName == readerName) {
            g_cacheList->erase(
                it); // the entries after it move down; the last slot is destroyed and wiped
            return;
        }
    }
}

void *ReaderMonitorThread(void *arg)
{
    std::unique_ptr<std::string> name(static_cast<std::string *>(arg));
    // Released below under the PC/SC lock; the owner covers any other way out.
    eidkd::PcscContext context;
    LONG rc;
    {
        std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
        rc = context.Establish(SCARD_SCOPE_USER);
    }
    if (rc == SCARD_S_SUCCESS) {
        SCARD_READERSTATE state;
        memset(&state, 0, sizeof(state));
        state.szReader = name->c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        {
            std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
            rc = SCardGetStatusChange(context.Get(), 0, &state, 1);
        }
        if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT)
            && !(state.dwEventState & SCARD_STATE_MUTE)) {
            Trace("Card monitoring thread started for reader \"%s\"", name->c_str());
            while (!bStop) {
                {
                    std::unique_lock<std::mutex> lock(*g_monitorMutex);
                    g_monitorCv->wait_for(lock, std::chrono::milliseconds(500),
                                          [] { return bStop.load(); });
                }
                if (bStop)
                    break;
                state.dwCurrentState = 0;
                state.dwEventState = 0;
                {
                    std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
                    rc = SCardGetStatusChange(context.Get(), 0, &state, 1);
                }
                if (rc != SCARD_S_SUCCESS) {
                    Trace("SCardGetStatusChange failed when getting state of reader \"%s\"",
                          name->c_str());
                    break;
                }
                if (!(state.dwEventState & SCARD_STATE_PRESENT)) {
                    Trace("card removed from reader \"%s\"", name->c_str());
                    break;
                }
            }
        }
        std::lock_guard<std::mutex> pcsc(*g_pcscMutex);
        context.Release();
    }
    RemoveFromCache(*name);
    Trace("CAN cache cleared for reader \"%s\"", name->c_str());
    name.reset();
    {
        std::lock_guard<std::mutex> lock(*g_monitorMutex);
        --g_monitorCount;
    }
    g_monitorCv->notify_all();
    // The thread began with the registers of the connection thread that
    // started it, which may hold CAN bytes; its calls may have spilled them.
    ScrubStack();
    return nullptr;
}

// ---------------------------------------------------------------------------
// CAN request

// Sleeps up to the given time; returns early (false) once the server stops.
bool SleepUnlessStopping(std::chrono::milliseconds total)
{
    std::unique_lock<std::mutex> lock(*g_monitorMutex);
    return !g_monitorCv->wait_for(lock, total, [] { return bStop.load(); });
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

// The request's side of the dialog's answer: from OpenCanAnswer to
// CloseCanAnswer a SET is taken into g_requestedCan.
void OpenCanAnswer()
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    SecureWipe(g_requestedCan, sizeof(g_requestedCan));
    g_bCanRequestProcessed = false;
    g_bCanRequestWaiting = true;
}

// Copies at most `count` characters of the answer; the caller's destination
// is zeroed and longer, so it stays terminated.
void CopyCanAnswer(char *destination, size_t count)
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    const size_t length = strnlen(g_requestedCan, sizeof(g_requestedCan) - 1);
    memcpy(destination, g_requestedCan, length < count ? length : count);
}

void CloseCanAnswer()
{
    std::lock_guard<std::mutex> lock(*g_csCan);
    g_bCanRequestWaiting = false;
    g_bCanRequestProcessed = false;
    SecureWipe(g_requestedCan, sizeof(g_requestedCan));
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
        g_bCanUIConnected = false;
        g_uiSocket = -1;

        ExecuteUiProcess(readerName, maxLength, retryCounter);

        for (int i = 0; !g_bCanUIConnected && i < 5; ++i) {
            if (!SleepUnlessStopping(std::chrono::seconds(1)))
                break;
        }
        if (!g_bCanUIConnected) {
            Trace("UI not connected after 5 seconds timeout");
        } else {
            while (!g_bCanRequestProcessed && checkSocketAlive(g_uiSocket)) {
                if (!SleepUnlessStopping(std::chrono::seconds(1)))
                    break;
            }
            if (g_bCanRequestProcessed) {
                // At most maxLength characters, and room for the zero byte.
                size_t n = static_cast<size_t>(maxLength);
                if (n + 1 > static_cast<size_t>(capacity))
                    n = static_cast<size_t>(capacity) - 1;
                CopyCanAnswer(destination, n);
                result = true;
            } else {
                Trace("CAN not processed, client socket is not alive");
            }
        }
        CloseCanAnswer();
    }
    Trace("-- End RequestPaceCan() for reader : %s --", readerName.c_str());
    return result;
}

// ---------------------------------------------------------------------------
// Connections

// Splits "a#b##c#" into its non-empty fields.
std::vector<const char *> SplitFields(char *text)
{
    std::vector<const char *> fields;
    char *save = nullptr;
    const char separators[] = {kFieldSeparator, 0};
    for (char *f = strtok_r(text, separators, &save); f; f = strtok_r(nullptr, separators, &save))
        fields.push_back(f);
    return fields;
}

int32_t IntegerField(const char *text)
{
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

// Answers a PACE command; the connection is closed afterwards either way.
void HandlePace(int sock, const std::vector<const char *> &fields)
{
    if (fields.size() < 2)
        return;
    std::string readerName = fields[1];
    Trace("  -- PACE command for reader \"%s\"", readerName.c_str());
    if (fields.size() < 4)
        return;
    int maxLength = IntegerField(fields[2]);
    int retryCounter = IntegerField(fields[3]);
    if (retryCounter < 0)
        return;
    if (maxLength <= 0)
        maxLength = 6;
    if (maxLength > kMaxCanLengthCap)
        maxLength = kMaxCanLengthCap;

    WipedBuffer can(static_cast<size_t>(maxLength) + 1);
    bool fromCache = false;
    if (!RequestPaceCan(readerName, maxLength, retryCounter, can.get(),
                        static_cast<int>(can.size()), &fromCache))
        return;
    if (can.get()[0] == 0 && !fromCache)
        AddToCache(readerName, "");

    WipedArray<kResponseHeaderLength + kMaxCanLengthCap + 1> reply;
    size_t canLen = strnlen(can.get(), static_cast<size_t>(maxLength));
    memcpy(reply.data, szresponseHeader, kResponseHeaderLength);
    memcpy(reply.data + kResponseHeaderLength, can.get(), canLen);
    SendData(sock, reply.data, kResponseHeaderLength + canLen);
}

void SendReply(int sock, const char *payload)
{
    char reply[64];
    int n = snprintf(reply, sizeof(reply), "%s%s", szresponseHeader, payload);
    SendData(sock, reply, static_cast<size_t>(n));
}

// Receives one message; false on error, peer close, or a block of the full
// buffer size (a message must fit in 4095 bytes).
bool ReceiveMessage(int sock, char *buffer, size_t *length)
{
    ssize_t n;
    do {
        n = recv(sock, buffer, kRecvBufferSize, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || static_cast<size_t>(n) >= kRecvBufferSize)
        return false;
    *length = static_cast<size_t>(n);
    return true;
}

// Kept out of line so that all its temporaries lie in the stack area that
// ScrubStack clears afterwards.
__attribute__((noinline)) void ServeConnection(int sock, char *buffer)
{
    size_t length = 0;
    if (!ReceiveMessage(sock, buffer, &length) || length < kClientHelloLength
        || memcmp(buffer, szHelloClientHeader, kClientHelloLength) != 0)
        return;
    Trace("Received Hello Client");
    if (!SendData(sock, szHelloServerHeader, kAllOnes))
        return;
    Trace("Sent Hello Server");

    while (true) {
        SecureWipe(buffer, kRecvBufferSize);
        if (!ReceiveMessage(sock, buffer, &length) || length < kCommandHeaderLength + 1
            || memcmp(buffer, szCmdHeader, kCommandHeaderLength) != 0)
            return;
        Trace("Received Command");
        buffer[length] = 0;
        std::vector<const char *> fields = SplitFields(buffer + kCommandHeaderLength);
        if (fields.empty())
            return;
        const char *name = fields[0];

        if (strcmp(name, kPace) == 0) {
            Trace("  -- Command is PACE");
            HandlePace(sock, fields);
            return;
        }
        if (strcmp(name, kCache) == 0) {
            Trace("  -- Command is CACHE");
            if (fields.size() < 3)
                return;
            Trace("  -- CACHE command for reader \"%s\"", fields[1]);
            AddToCache(fields[1], fields[2]);
            SendReply(sock, kOk);
            return;
        }
        if (strcmp(name, kSet) == 0) {
            Trace("  -- Command is SET");
            if (fields.size() < 2)
                return;
            Trace("  -- SET command for reader \"%s\"", fields[1]);
            StoreCanAnswer(fields.size() >= 3 ? fields[2] : "");
            SendReply(sock, kOk);
            return;
        }
        if (strcmp(name, kUiStarted) == 0) {
            Trace("  -- Command is UISTARTED");
            g_bCanUIConnected = true;
            g_uiSocket = sock;
            SendReply(sock, kOk);
            continue;
        }
        Trace("  -- unknown command received (\"%s\")", name);
    }
}

// One connection from the owner check to the close.
__attribute__((noinline)) void HandleConnection(int sock)
{
    UniqueFd owner(sock);
    if (!eidkd::PeerIsOwnUser(sock)) {
        Trace("Connection from another user refused");
        return;
    }
    {
        WipedArray<kRecvBufferSize + 1> buffer;
        ServeConnection(sock, buffer.data);
    }
    // This connection no longer carries a dialog: a waiting request must not
    // watch the descriptor number, which the next connection may reuse.
    int expected = sock;
    g_uiSocket.compare_exchange_strong(expected, -1);

    shutdown(sock, SHUT_WR);
    char discard[512];
    while (true) {
        ssize_t n = recv(sock, discard, sizeof(discard), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    SecureWipe(discard, sizeof(discard));
}

void *ClientThread(void *arg)
{
    HandleConnection(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    ScrubStack();
    return nullptr;
}

bool IsResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void *ServerThread(void *)
{
    while (!bStop) {
        sockaddr_in peer;
        socklen_t peerLen = sizeof(peer);
        int sock =
            accept4(ListenSocket, reinterpret_cast<sockaddr *>(&peer), &peerLen, SOCK_CLOEXEC);
        if (sock == -1) {
            if (bStop)
                break;
            // A connection that went away before it was accepted, or a
            // signal, is no reason to stop accepting.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: connections that end give them
            // back, so wait a moment and accept again.
            if (IsResourceShortage(errno)) {
                SleepUnlessStopping(kAcceptRetryDelay);
                continue;
            }
            break;
        }
        Trace("Client connected. Starting client thread ...");
        if (!StartDetachedThread(ClientThread,
                                 reinterpret_cast<void *>(static_cast<intptr_t>(sock))))
            close(sock);
    }
    Trace("Server thread stopped ...");
    return nullptr;
}

void WritePortFile()
{
    UniqueFd fd(OpenOwnFile(UISERVER_PORT_FILE, 0));
    if (!fd.valid()) {
        Trace("Couldn't open port file");
        return;
    }
    char text[16];
    int n = snprintf(text, sizeof(text), "%d", g_port);
    if (ftruncate(fd.get(), 0) != 0 || write(fd.get(), text, static_cast<size_t>(n)) != n)
        Trace("Couldn't write port file");
}

bool StartServer()
{
    Trace("Starting server ...");
    ListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ListenSocket != -1) {
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t len = sizeof(address);
        if (bind(ListenSocket, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
            && listen(ListenSocket, 8) == 0
            && getsockname(ListenSocket, reinterpret_cast<sockaddr *>(&address), &len) == 0) {
            g_port = ntohs(address.sin_port);
            WritePortFile();
            Trace("Server socket created at port %d. Starting server thread ...", g_port);
            int rc = pthread_create(&hThread, nullptr, ServerThread, nullptr);
            if (rc == 0)
                return true;
            errno = rc;
        }
    }
    Trace("An error occurred! Full error message : %s", strerror(errno));
    if (ListenSocket != -1) {
        shutdown(ListenSocket, SHUT_RDWR);
        close(ListenSocket);
        ListenSocket = -1;
    }
    return false;
}

void StopServer()
{
    bStop = true;
    {
        // Taking the mutex orders the flag with the waiters' predicate checks.
        std::lock_guard<std::mutex> lock(*g_monitorMutex);
    }
    g_monitorCv->notify_all();
    Trace("Stopping server ...");
    if (ListenSocket == -1)
        return;
    shutdown(ListenSocket, SHUT_RDWR);
    close(ListenSocket);
    ListenSocket = -1;
    pthread_join(hThread, nullptr);
}

// After the stop: let the monitors end (they wake at once), then wipe the
// cache under its lock. The objects themselves stay alive, since detached
// connection threads may still be blocked in a receive until the process ends.
void ReleaseState()
{
    {
        std::unique_lock<std::mutex> lock(*g_monitorMutex);
        g_monitorCv->wait_for(lock, std::chrono::seconds(2), [] { return g_monitorCount == 0; });
    }
    // A request still holding the lock sees bStop and ends within a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!g_cs->try_lock()) {
        if (std::chrono::steady_clock::now() > deadline)
            return;
        usleep(10000);
    }
    g_cacheList->clear();
    CloseCanAnswer();
    g_cs->unlock();
}

void sigHandler(int signal)
{
    if (signal == SIGHUP || signal == SIGINT || signal == SIGTERM)
        keepRunning = false;
}

} // namespace

int main()
{
    g_cs = new std::recursive_mutex;
    g_csCan = new std::mutex;
    // Only a tracing build ever takes the trace lock.
    if (g_bEnableLog)
        g_csLog = new std::recursive_mutex;
    g_cacheList = new std::vector<CardEntry>;
    g_monitorMutex = new std::mutex;
    g_monitorCv = new std::condition_variable;
    g_pcscMutex = new std::mutex;

    // Every thread started from here on keeps the stop signals blocked, so
    // they reach the main thread and end its sleep at once.
    BlockStopSignals(SIG_BLOCK);
    if (StartServer()) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = sigHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGHUP, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        BlockStopSignals(SIG_UNBLOCK);
        while (keepRunning)
            sleep(1);
        StopServer();
        ReleaseState();
        return 0;
    }
    // Nothing listens: whoever started the server must learn it.
    return 1;
}

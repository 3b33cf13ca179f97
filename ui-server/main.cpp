// eidKdUIServer: the CAN request server.
//
// The PKCS#11 module asks this background program, over a loopback TCP
// connection, for the Card Access Number of a contactless card. The answer
// comes from a per-reader cache that lives until the card leaves the reader,
// or from the dialog program eidKdUIClient, which the server starts and which
// connects back to deliver what the user typed.
//
// This file holds the process: start, stop signals, the listening socket with
// its published port, and the accept loop. The connections' protocol is in
// protocol.cpp, the CAN request in can_request.cpp, the cache and its reader
// monitors in can_cache.cpp and reader_monitor.cpp.

#include "can_cache.h"
#include "can_request.h"
#include "eidkd_paths.h"
#include "protocol.h"
#include "reader_monitor.h"
#include "threads.h"
#include "trace.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Compile-time setting; a test build points it into its own tree.
#ifndef UISERVER_PORT_FILE
#define UISERVER_PORT_FILE EIDKD_PORT_FILE
#endif

namespace uiserver {
namespace {

// Read by the accept thread while the main thread closes it at the stop.
std::atomic<int> ListenSocket {-1};
pthread_t hThread;
std::atomic<bool> keepRunning {true};

// The wait before accepting again after the process ran out of resources.
constexpr std::chrono::milliseconds kAcceptRetryDelay {100};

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
        // Past the cap a connection is closed at once: the server keeps
        // accepting, and the connections it serves stay bounded in number.
        if (!ReserveConnection()) {
            Trace("Too many connections, connection closed");
            close(sock);
            continue;
        }
        Trace("Client connected. Starting client thread ...");
        if (!StartDetachedThread(ClientThread,
                                 reinterpret_cast<void *>(static_cast<intptr_t>(sock)))) {
            ReleaseConnection();
            close(sock);
        }
    }
    Trace("Server thread stopped ...");
    return nullptr;
}

void WritePortFile()
{
    eidkd::UniqueFd fd(OpenOwnFile(UISERVER_PORT_FILE, 0));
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
    RequestStop();
    WakeCanRequest();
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
    WaitForReaderMonitors(std::chrono::seconds(2));
    // A request still holding the lock sees bStop and ends within a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!g_cs->try_lock()) {
        if (std::chrono::steady_clock::now() > deadline)
            return;
        usleep(10000);
    }
    ClearCache();
    CloseCanAnswer();
    g_cs->unlock();
}

void sigHandler(int signal)
{
    if (signal == SIGHUP || signal == SIGINT || signal == SIGTERM)
        keepRunning = false;
}

} // namespace
} // namespace uiserver

int main()
{
    using namespace uiserver;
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

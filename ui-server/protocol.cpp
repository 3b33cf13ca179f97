// The wire protocol of one connection.

#include "protocol.h"

#include "can_cache.h"
#include "can_messages.h"
#include "can_protocol.h"
#include "can_request.h"
#include "peer_user.h"
#include "secure_wipe.h"
#include "threads.h"
#include "trace.h"
#include "unique_fd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace uiserver {

namespace {

using namespace eidkd::canproto;
using eidkd::SecureWipe;
using eidkd::UniqueFd;
using eidkd::WipedArray;
using eidkd::WipedBuffer;

using Clock = std::chrono::steady_clock;

constexpr size_t kRecvBufferSize = kMessageSize;
constexpr size_t kAllOnes = static_cast<size_t>(-1);

// The connections being served, each by a thread of its own.
std::atomic<int> g_connections {0};

// Makes every send on the socket, and every receive of the final drain, give
// up after the idle bound.
void BoundSocketWaits(int sock)
{
    timeval bound {};
    bound.tv_sec = static_cast<time_t>(kIdleBound.count() / 1000);
    bound.tv_usec = static_cast<suseconds_t>((kIdleBound.count() % 1000) * 1000);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
}

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the peer's next message (or its close) can be read. A peer
// that stays silent for the idle bound is dropped, unless it is the dialog
// whose answer a request is waiting for: the user takes their time.
bool WaitForMessage(int sock)
{
    Clock::time_point deadline = Clock::now() + kIdleBound;
    while (true) {
        const int left = MillisecondsUntil(deadline);
        if (left == 0) {
            if (!IsAwaitedUiConnection(sock)) {
                Trace("Connection silent for %d ms, closed", static_cast<int>(kIdleBound.count()));
                return false;
            }
            deadline = Clock::now() + kIdleBound;
            continue;
        }
        pollfd entry {sock, POLLIN, 0};
        const int ready = poll(&entry, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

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

// Answers a PACE command; the connection is closed afterwards either way.
void HandlePace(int sock, const ClientCommand &command)
{
    if (command.Field(1) == nullptr)
        return;
    std::string readerName = command.Field(1);
    Trace("  -- PACE command for reader \"%s\"", readerName.c_str());
    if (command.Field(3) == nullptr)
        return;
    const int maxLength = PaceCanLength(IntegerField(command.Field(2)));
    const int retryCounter = IntegerField(command.Field(3));
    if (retryCounter < 0)
        return;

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
    if (!WaitForMessage(sock))
        return false;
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
    if (!ReceiveMessage(sock, buffer, &length) || !IsClientHello(buffer, length))
        return;
    Trace("Received Hello Client");
    if (!SendData(sock, szHelloServerHeader, kAllOnes))
        return;
    Trace("Sent Hello Server");

    while (true) {
        SecureWipe(buffer, kRecvBufferSize);
        if (!ReceiveMessage(sock, buffer, &length))
            return;
        // A block that is no command is refused before its trace line.
        if (length < kCommandHeaderLength + 1
            || memcmp(buffer, szCmdHeader, kCommandHeaderLength) != 0)
            return;
        Trace("Received Command");
        ClientCommand command;
        if (!ParseCommand(buffer, length, &command))
            return;

        switch (command.name) {
        case CommandName::Pace:
            Trace("  -- Command is PACE");
            HandlePace(sock, command);
            return;
        case CommandName::Cache:
            Trace("  -- Command is CACHE");
            if (command.Field(2) == nullptr)
                return;
            Trace("  -- CACHE command for reader \"%s\"", command.Field(1));
            AddToCache(command.Field(1), command.Field(2));
            SendReply(sock, kOk);
            return;
        case CommandName::Set:
            Trace("  -- Command is SET");
            if (command.Field(1) == nullptr)
                return;
            Trace("  -- SET command for reader \"%s\"", command.Field(1));
            StoreCanAnswer(command.Field(2) != nullptr ? command.Field(2) : "");
            SendReply(sock, kOk);
            return;
        case CommandName::UiStarted:
            Trace("  -- Command is UISTARTED");
            NoteUiStarted(sock);
            SendReply(sock, kOk);
            continue;
        case CommandName::Other:
            break;
        }
        Trace("  -- unknown command received (\"%s\")", command.fields[0]);
    }
}

// One connection from the owner check to the close.
__attribute__((noinline)) void HandleConnection(int sock)
{
    UniqueFd owner(sock);
    BoundSocketWaits(sock);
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
    ForgetUiConnection(sock);

    // The drain ends when the peer closes, and at the latest after the idle
    // bound (each receive gives up after it as well).
    shutdown(sock, SHUT_WR);
    char discard[512];
    const Clock::time_point deadline = Clock::now() + kIdleBound;
    while (true) {
        ssize_t n = recv(sock, discard, sizeof(discard), 0);
        if (n > 0 && Clock::now() < deadline)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    SecureWipe(discard, sizeof(discard));
}

} // namespace

bool checkSocketAlive(int sock)
{
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return false;
    return error == 0;
}

bool ReserveConnection()
{
    int current = g_connections.load();
    do {
        if (current >= kMaxConnections)
            return false;
    } while (!g_connections.compare_exchange_weak(current, current + 1));
    return true;
}

void ReleaseConnection()
{
    --g_connections;
}

void *ClientThread(void *arg)
{
    HandleConnection(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    ScrubStack();
    ReleaseConnection();
    return nullptr;
}

} // namespace uiserver

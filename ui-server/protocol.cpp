// The wire protocol of one connection.

#include "protocol.h"

#include "can_cache.h"
#include "can_protocol.h"
#include "can_request.h"
#include "peer_user.h"
#include "secure_wipe.h"
#include "threads.h"
#include "trace.h"
#include "unique_fd.h"

#include <sys/socket.h>

#include <cerrno>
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

constexpr size_t kRecvBufferSize = kMessageSize;
// A CAN has 6 digits. The peer states the maximum length it can take; larger
// values buy nothing and are cut to this, so the buffer it sizes stays small.
constexpr int kMaxCanLengthCap = 64;
constexpr size_t kAllOnes = static_cast<size_t>(-1);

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
            NoteUiStarted(sock);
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
    ForgetUiConnection(sock);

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

} // namespace

bool checkSocketAlive(int sock)
{
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return false;
    return error == 0;
}

void *ClientThread(void *arg)
{
    HandleConnection(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    ScrubStack();
    return nullptr;
}

} // namespace uiserver

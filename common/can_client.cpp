// A client's connection to the CAN request server.

#include "can_client.h"

#include "can_messages.h"
#include "can_protocol.h"
#include "peer_user.h"
#include "secure_wipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace eidkd {
namespace canproto {

namespace {

// Sends all of `data`, looping over partial sends. A peer that has gone away
// fails the send instead of raising SIGPIPE; a send that waits longer than
// the bound fails too.
bool SendAll(int sock, const char *data, std::size_t length)
{
    while (length > 0) {
        const ssize_t sent = send(sock, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// One receive; -1 on an error, the bound's end among them.
ssize_t ReceiveOnce(int sock, char *buffer, std::size_t size)
{
    ssize_t received;
    do {
        received = recv(sock, buffer, size, 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

// On Linux the send time-out bounds connect() as well.
bool BoundWaits(int sock)
{
    timeval bound {};
    bound.tv_sec = static_cast<time_t>(kServerWaitBound.count() / 1000);
    bound.tv_usec = static_cast<suseconds_t>((kServerWaitBound.count() % 1000) * 1000);
    return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0
           && setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

} // namespace

std::size_t BuildCommand(char *buffer, std::size_t size, const char *command)
{
    const int length = std::snprintf(buffer, size, "%s%s", szCmdHeader, command);
    if (length < 0) {
        buffer[0] = 0;
        return 0;
    }
    return static_cast<std::size_t>(length) < size ? static_cast<std::size_t>(length) : size - 1;
}

bool CanServerConnection::Connect(long port)
{
    Close();
    m_socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!m_socket.valid())
        return false;

    char buffer[kMessageSize];
    bool ok = false;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (BoundWaits(m_socket.get())
        && connect(m_socket.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && SendAll(m_socket.get(), szHelloClientHeader, kClientHelloLength)) {
        const ssize_t received = ReceiveOnce(m_socket.get(), buffer, sizeof buffer);
        ok = received > 0 && IsServerHello(buffer, static_cast<std::size_t>(received));
    }
    // Any local user can listen on a loopback port: the CAN goes only to a
    // server of our own user. Checked after the server's hello, when its end
    // of the connection is surely complete (a half-open one shows no owner).
    if (ok)
        ok = PeerIsOwnUser(m_socket.get());
    if (!ok)
        Close();
    SecureWipe(buffer, sizeof buffer);
    return ok;
}

bool CanServerConnection::SendCommand(const char *command)
{
    if (!m_socket.valid())
        return false;

    char buffer[kMessageSize];
    bool ok = false;
    // A server that does not take the command, closes or says nothing within
    // the bound is gone: the connection is let go, and a late reply can never
    // be taken for the answer to a later command. A reply that is no
    // acknowledgement keeps the connection for another try.
    bool gone = true;
    const std::size_t length = BuildCommand(buffer, sizeof buffer, command);
    if (length > 0 && SendAll(m_socket.get(), buffer, length)) {
        const ssize_t received = ReceiveOnce(m_socket.get(), buffer, sizeof buffer);
        gone = received <= 0;
        ok = !gone && IsServerReply(buffer, static_cast<std::size_t>(received));
    }
    SecureWipe(buffer, sizeof buffer);
    if (gone)
        Close();
    return ok;
}

void CanServerConnection::Close()
{
    if (m_socket.valid()) {
        shutdown(m_socket.get(), SHUT_RDWR);
        m_socket.reset();
    }
}

} // namespace canproto
} // namespace eidkd

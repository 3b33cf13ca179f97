// A client's connection to the CAN request server (eidKdUIClient's side of
// the protocol), free of the toolkit: connect, hellos, one command and its
// reply at a time. Every wait on the socket is bounded.
#pragma once

#include "unique_fd.h"

#include <chrono>
#include <cstddef>

namespace eidkd {
namespace canproto {

// How long the connect, each send and each receive may take before the
// exchange counts as failed: the server answers at once, so a server that
// says nothing for this long is not answering.
constexpr std::chrono::milliseconds kServerWaitBound {10000};

// Writes the command header followed by `command` into `buffer` (of `size`
// bytes, at least 1), cut so that it stays terminated; returns the length
// written, without the terminator.
std::size_t BuildCommand(char *buffer, std::size_t size, const char *command);

class CanServerConnection
{
public:
    // Connects to 127.0.0.1 at `port`, exchanges hellos and makes sure that
    // the server runs as our own user. False, with nothing left open, when
    // any of it fails or takes longer than kServerWaitBound.
    bool Connect(long port);
    // Sends one command and reads its reply; true when the server answered.
    // The connection is closed when the server did not answer at all.
    bool SendCommand(const char *command);
    // Shuts the connection down and closes it; harmless when there is none.
    void Close();
    bool Connected() const { return m_socket.valid(); }

private:
    UniqueFd m_socket;
};

} // namespace canproto
} // namespace eidkd

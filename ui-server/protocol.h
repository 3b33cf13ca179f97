// The wire protocol of one connection: the owner check, the hellos, the
// commands PACE, CACHE, SET and UISTARTED, and the close.
#pragma once

#include <chrono>

// Compile-time setting; a test build shortens it.
#ifndef UISERVER_IDLE_BOUND_MS
#define UISERVER_IDLE_BOUND_MS 10000
#endif

namespace uiserver {

// How long a connection may stay silent where the server waits for its next
// message, and how long one send or the final drain may take. The dialog
// whose answer a request waits for is not dropped while the request waits.
constexpr std::chrono::milliseconds kIdleBound {UISERVER_IDLE_BOUND_MS};

// The connections served at once; the accept loop closes any further one at
// once and goes on accepting.
constexpr int kMaxConnections = 32;

// Counts a new connection in, false (counting nothing) when kMaxConnections
// are already served. ClientThread counts its connection out at its end; a
// connection whose thread could not start is counted out with
// ReleaseConnection.
bool ReserveConnection();
void ReleaseConnection();

// Thread entry for one accepted connection; the argument is the socket,
// which the thread owns and closes.
void *ClientThread(void *arg);

// True when the socket's pending error can be read and is 0.
bool checkSocketAlive(int sock);

} // namespace uiserver

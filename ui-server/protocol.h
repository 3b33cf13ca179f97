// The wire protocol of one connection: the owner check, the hellos, the
// commands PACE, CACHE, SET and UISTARTED, and the close.
#pragma once

namespace uiserver {

// Thread entry for one accepted connection; the argument is the socket,
// which the thread owns and closes.
void *ClientThread(void *arg);

// True when the socket's pending error can be read and is 0.
bool checkSocketAlive(int sock);

} // namespace uiserver

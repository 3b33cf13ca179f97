// Whether the other end of a loopback TCP connection belongs to our own user.
#pragma once

namespace eidkd {

// True when the socket at the other end of the connected IPv4 socket `sock`
// is owned by the user running this process. Works for both ends: for an
// accepted socket the peer is the connecting client, for a connected socket
// it is the server's socket. Any local user can reach a loopback port, so a
// side that exchanges secrets over one must make sure who is at the other
// end. False when the owner cannot be found.
bool PeerIsOwnUser(int sock);

} // namespace eidkd

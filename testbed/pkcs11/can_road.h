// Asking the CAN request server (eidKdUIServer) for the CAN of a contactless card.
#pragma once

#include <functional>
#include <string>

namespace eidkd {

// Outcome of one PACE attempt with a CAN.
enum class PaceResult { Opened, Refused, Failed };

enum class CanRoadResult { Opened, Cancelled, NoServer, Refused, Failed };

// The port file to read: $EIDKD_PORT_FILE when set, else the installed path.
std::string PortFilePath();

// Reads the port of the server from the port file when the file and the
// listening socket both belong to the calling user; 0 otherwise.
int TrustedServerPort(const std::string &portFile);

// Asks the server for a CAN (PACE with the reader name, maximum length 6 and
// the retry counter), tries it with |pace|, asks again with the counter
// raised while the card refuses (at most |maxAttempts| times), and sends
// CACHE after a CAN that opened the card. Every CAN buffer is wiped.
CanRoadResult RunCanRoad(const std::string &reader, int maxAttempts,
                         const std::function<PaceResult(const std::string &can)> &pace);

} // namespace eidkd

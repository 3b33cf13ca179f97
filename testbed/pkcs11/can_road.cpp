/*
 * Gets a CAN from a local CAN request server over loopback TCP. Each exchange opens a fresh
 * connection, swaps hello headers, sends one command and reads one reply. RunCanRoad checks the
 * port file and the owner of the listening socket before each request. It then asks for a CAN with
 * the attempt counter and hands the CAN to the caller's PACE callback. After a CAN that opened the
 * card it sends a CACHE command with the same CAN. Strings holding a CAN are kept in Wiped, which
 * cleanses them when destroyed.
 */
#include "can_road.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "can_protocol.h"
#include "eidkd_paths.h"

namespace eidkd {
namespace {

using namespace canproto;
const char kSep = kFieldSeparator;
const int kCanMaxLength = 6;

// Seconds to wait for the user typing the CAN, and for anything else.
const int kUserTimeout = 600;
const int kShortTimeout = 10;

// std::string whose bytes are wiped when it goes away.
struct Wiped {
    std::string s;
    // Cleanses only the current size; bytes left behind by an earlier, larger buffer are not
    // reached.
    ~Wiped()
    {
        if (!s.empty())
            OPENSSL_cleanse(&s[0], s.size());
    }
};

// Applies to both receive and send; failures of setsockopt are ignored, leaving the socket without
// a timeout.
void SetTimeout(int fd, int seconds)
{
    timeval tv {};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const std::string &msg)
{
    size_t done = 0;
    while (done < msg.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a partial send
        // continues from |done|.
        ssize_t n = send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// One message is what one receive returns (the server's framing).
bool ReceiveOne(int fd, Wiped &out)
{
    char buf[kMessageSize];
    ssize_t n;
    do {
        // At most kMessageSize - 1 bytes are taken per message; EINTR is retried, and timeout,
        // error or a closed peer give false.
        n = recv(fd, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    out.s.assign(buf, static_cast<size_t>(n));
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// Connects and exchanges the hellos; -1 on failure.
int Open(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    SetTimeout(fd, kShortTimeout);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Only the loopback address is ever contacted.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || !SendAll(fd, szHelloClientHeader)) {
        close(fd);
        return -1;
    }
    Wiped hello;
    // Only the first kServerHelloPrefixLength bytes of the server hello are compared.
    if (!ReceiveOne(fd, hello)
        || hello.s.compare(0, kServerHelloPrefixLength, szHelloServerHeader,
                           kServerHelloPrefixLength)
               != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

enum class Ask { Can, Cancelled, Failed };

Ask AskCan(int port, const std::string &reader, int counter, Wiped &can)
{
    int fd = Open(port);
    if (fd < 0)
        return Ask::Failed;
    // The short timeout covers the connect and the hello; the reply may wait for the user to type.
    SetTimeout(fd, kUserTimeout);
    // Fields joined by kSep: PACE, reader name, maximum length "6", retry counter, e.g. counter 1
    // on the second attempt.
    std::string cmd = std::string(szCmdHeader) + kPace + kSep + reader + kSep
                      + std::to_string(kCanMaxLength) + kSep + std::to_string(counter);
    Wiped reply;
    bool ok = SendAll(fd, cmd) && ReceiveOne(fd, reply);
    close(fd);
    size_t header = kResponseHeaderLength;
    if (!ok || reply.s.compare(0, header, szresponseHeader) != 0)
        return Ask::Failed;
    // The CAN is what follows the response header. An empty rest means the user cancelled;
    // "1234567" (too long) or "12a4" (not a digit) is Failed.
    can.s.assign(reply.s, header, std::string::npos);
    if (can.s.empty())
        return Ask::Cancelled;
    if (can.s.size() > static_cast<size_t>(kCanMaxLength))
        return Ask::Failed;
    for (char c : can.s)
        if (c < '0' || c > '9')
            return Ask::Failed;
    return Ask::Can;
}

// Failures are silent; the reply is read only to complete the exchange and is ignored.
void SendCache(int port, const std::string &reader, const std::string &can)
{
    int fd = Open(port);
    if (fd < 0)
        return;
    Wiped cmd;
    cmd.s = std::string(szCmdHeader) + kCache + kSep + reader + kSep + can;
    Wiped reply;
    if (SendAll(fd, cmd.s))
        ReceiveOne(fd, reply);
    close(fd);
}

// Whether a socket listening on 127.0.0.1:port belongs to |uid|, from the
// kernel's table of TCP sockets.
bool ListenerOwnedBy(int port, uid_t uid)
{
    std::ifstream tcp("/proc/net/tcp");
    if (!tcp)
        return false;
    char wanted[32];
    // Port 8080 gives "0100007F:1F90"; wanted + 8 is the ":1F90" suffix that the port test
    // compares.
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(tcp, line); // header
    bool found = false;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, state, queues, timer, retransmits, owner;
        // The eighth field of each line is the owning uid; lines that don't parse are skipped.
        if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
            continue;
        if (state != "0A")
            continue; // LISTEN
        bool samePort =
            local.size() > 5 && local.compare(local.size() - 5, 5, std::string(wanted + 8)) == 0;
        if (!samePort)
            continue;
        // The loopback listener, or a wildcard one that would take the connection too.
        if (local != wanted && local.compare(0, 8, "00000000") != 0)
            continue;
        // Every matching listener must belong to |uid|; one owned by anyone else fails the whole
        // check at once.
        if (std::strtoul(owner.c_str(), nullptr, 10) != uid)
            return false;
        found = true;
    }
    return found;
}

} // namespace

std::string PortFilePath()
{
    // An empty EIDKD_PORT_FILE counts as unset.
    const char *env = getenv("EIDKD_PORT_FILE");
    return env && *env ? env : EIDKD_PORT_FILE;
}

int TrustedServerPort(const std::string &portFile)
{
    // O_NOFOLLOW refuses a symlink and O_NONBLOCK keeps a FIFO from blocking the open; the fstat
    // then requires a regular file owned by the real uid.
    int fd = open(portFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return 0;
    struct stat st { };
    char buf[16] = {};
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid())
        n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    int port = 0;
    // Only digits are accepted, with one newline allowed as the very last byte: "8080\n" gives
    // 8080, while "80 80" or "70000" give 0.
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n' && i == n - 1)
            break;
        if (buf[i] < '0' || buf[i] > '9')
            return 0;
        port = port * 10 + (buf[i] - '0');
        if (port > 65535)
            return 0;
    }
    if (port == 0 || !ListenerOwnedBy(port, getuid()))
        return 0;
    return port;
}

CanRoadResult RunCanRoad(const std::string &reader, int maxAttempts,
                         const std::function<PaceResult(const std::string &can)> &pace)
{
    // |counter| runs 0 .. maxAttempts-1 and is what the server sees as the retry counter; each
    // round makes a new connection.
    for (int counter = 0; counter < maxAttempts; ++counter) {
        // The file and the listener are checked again before every request.
        int port = TrustedServerPort(PortFilePath());
        if (port == 0)
            return CanRoadResult::NoServer;
        Wiped can;
        switch (AskCan(port, reader, counter, can)) {
        case Ask::Cancelled:
            return CanRoadResult::Cancelled;
        case Ask::Failed:
            return CanRoadResult::NoServer;
        case Ask::Can:
            break;
        }
        // A refused CAN loops for a new one; after |maxAttempts| refusals the result is Refused.
        switch (pace(can.s)) {
        case PaceResult::Opened:
            SendCache(port, reader, can.s);
            return CanRoadResult::Opened;
        case PaceResult::Failed:
            return CanRoadResult::Failed;
        case PaceResult::Refused:
            break;
        }
    }
    return CanRoadResult::Refused;
}

} // namespace eidkd

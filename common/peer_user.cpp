#include "peer_user.h"

#include "unique_fd.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace eidkd {
namespace {

// Owner of the socket whose local end is `peer` and whose remote end is
// `local`, from the kernel's socket table through the sock_diag netlink
// interface (an exact lookup). Returns 1 found, 0 not found, -1 unusable.
int PeerUidFromDiag(const sockaddr_in &peer, const sockaddr_in &local, uid_t *uid)
{
    UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.valid())
        return -1;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request;
    memset(&request, 0, sizeof(request));
    request.nlh.nlmsg_len = sizeof(request);
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST;
    request.nlh.nlmsg_seq = 1;
    request.req.sdiag_family = AF_INET;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0u;
    // The peer's socket: its local end is our peer address, its remote end ours.
    request.req.id.idiag_sport = peer.sin_port;
    request.req.id.idiag_dport = local.sin_port;
    request.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    request.req.id.idiag_dst[0] = local.sin_addr.s_addr;
    request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof(kernel))
        != static_cast<ssize_t>(sizeof(request)))
        return -1;
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = recv(nl.get(), reply, sizeof(reply), 0);
    if (n <= 0)
        return -1;
    const size_t total = static_cast<size_t>(n);
    for (size_t offset = 0; offset + sizeof(nlmsghdr) <= total;) {
        auto *h = reinterpret_cast<nlmsghdr *>(reply + offset);
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - offset)
            break;
        offset += NLMSG_ALIGN(h->nlmsg_len);
        if (h->nlmsg_type == NLMSG_ERROR) {
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return -1;
            auto *err = static_cast<nlmsgerr *>(NLMSG_DATA(h));
            return err->error == -ENOENT ? 0 : -1;
        }
        if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            auto *msg = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
            // An IPv6 socket reports its v4-mapped address.
            const auto *src = msg->id.idiag_src;
            const bool sameAddress = msg->idiag_family == AF_INET6
                                         ? src[0] == 0 && src[1] == 0 && src[2] == htonl(0xFFFFu)
                                               && src[3] == peer.sin_addr.s_addr
                                         : src[0] == peer.sin_addr.s_addr;
            if (msg->id.idiag_sport != peer.sin_port || !sameAddress)
                continue;
            *uid = msg->idiag_uid;
            return 1;
        }
    }
    return -1;
}

// The same lookup through /proc/net/tcp and /proc/net/tcp6 (an IPv6 socket
// reaches 127.0.0.1 through a v4-mapped address). Used when the netlink
// lookup is unavailable or finds nothing.
bool PeerUidFromProc(const sockaddr_in &peer, const sockaddr_in &local, uid_t *uid)
{
    const unsigned peerAddr = peer.sin_addr.s_addr, localAddr = local.sin_addr.s_addr;
    const unsigned peerPort = ntohs(peer.sin_port), localPort = ntohs(local.sin_port);
    for (int v6 = 0; v6 < 2; ++v6) {
        FILE *f = fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
        if (f == nullptr)
            continue;
        char line[512];
        bool found = false;
        if (!fgets(line, sizeof(line), f))
            line[0] = 0; // header
        while (!found && fgets(line, sizeof(line), f)) {
            unsigned la[4] = {}, ra[4] = {}, lp = 0, rp = 0, st = 0;
            unsigned long long owner = 0;
            int matched;
            if (v6) {
                matched = sscanf(
                    line, " %*d: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %x %*x:%*x %*x:%*x %*x %llu",
                    &la[0], &la[1], &la[2], &la[3], &lp, &ra[0], &ra[1], &ra[2], &ra[3], &rp, &st,
                    &owner);
                if (matched != 12)
                    continue;
                // ::ffff:a.b.c.d as printed: words 0 and 1 zero, word 2
                // 0000FFFF in network order.
                const unsigned mapped = htonl(0x0000FFFFu);
                if (la[0] || la[1] || la[2] != mapped || ra[0] || ra[1] || ra[2] != mapped)
                    continue;
                la[0] = la[3];
                ra[0] = ra[3];
            } else {
                matched = sscanf(line, " %*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %llu", &la[0], &lp,
                                 &ra[0], &rp, &st, &owner);
                if (matched != 6)
                    continue;
            }
            if (la[0] == peerAddr && lp == peerPort && ra[0] == localAddr && rp == localPort) {
                *uid = static_cast<uid_t>(owner);
                found = true;
            }
        }
        fclose(f);
        if (found)
            return true;
    }
    return false;
}

} // namespace

bool PeerIsOwnUser(int sock)
{
    sockaddr_in peer, local;
    socklen_t peerLen = sizeof(peer), localLen = sizeof(local);
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0
        || peer.sin_family != AF_INET)
        return false;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &localLen) != 0
        || local.sin_family != AF_INET)
        return false;
    // Both lookups need a descriptor of their own. A process that has just
    // run out of them (a flood of connections ending) gets them back within
    // moments, so the lookup is tried again for a short while before the
    // peer counts as unknown.
    constexpr int kRetries = 20;
    for (int attempt = 0;; ++attempt) {
        uid_t uid = 0;
        errno = 0;
        if (PeerUidFromDiag(peer, local, &uid) == 1)
            return uid == getuid();
        errno = 0;
        if (PeerUidFromProc(peer, local, &uid))
            return uid == getuid();
        const int error = errno;
        if (attempt == kRetries
            || (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM))
            return false;
        usleep(50 * 1000);
    }
}

} // namespace eidkd

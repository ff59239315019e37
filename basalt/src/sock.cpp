// Thin wrappers over the socket calls: no state, no locks, no allocation.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "basalt.h"
#include "basalt_log.h"

namespace {

int create_bound(int type, uint32_t addr, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) {
        basalt::log_errno("socket()");
        return -1;
    }
    if (port == 0)
        return fd;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        basalt::log_errno("bind()");
        close(fd);
        return -1;
    }
    return fd;
}

int set_nbio(int fd, int on) { return ioctl(fd, FIONBIO, &on); }

bool local_name(int fd, struct sockaddr_in *sa) {
    socklen_t len = sizeof *sa;
    memset(sa, 0, sizeof *sa);
    return getsockname(fd, reinterpret_cast<struct sockaddr *>(sa), &len) == 0;
}

int membership(int fd, int option, uint32_t if_addr, uint32_t group_addr) {
    struct ip_mreq req;
    memset(&req, 0, sizeof req);
    req.imr_multiaddr.s_addr = group_addr;
    req.imr_interface.s_addr = if_addr;
    return setsockopt(fd, IPPROTO_IP, option, &req, sizeof req);
}

}  // namespace

extern "C" {

int sock_create_udp(uint32_t addr, uint16_t port) { return create_bound(SOCK_DGRAM, addr, port); }

int sock_create_tcp(uint32_t addr, uint16_t port) { return create_bound(SOCK_STREAM, addr, port); }

int sock_non_block(int fd) { return set_nbio(fd, 1); }

int sock_block(int fd) { return set_nbio(fd, 0); }

int sock_broad_cast(int fd) {
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

int sock_port_get(int fd) {
    struct sockaddr_in sa;
    if (!local_name(fd, &sa))
        return 0xffff;
    return ntohs(sa.sin_port);
}

int sock_addr_get(int fd) {
    struct sockaddr_in sa;
    if (!local_name(fd, &sa))
        return -1;
    return static_cast<int>(ntohl(sa.sin_addr.s_addr));
}

int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr) {
    return membership(fd, IP_ADD_MEMBERSHIP, if_addr, group_addr);
}

int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr) {
    return membership(fd, IP_DROP_MEMBERSHIP, if_addr, group_addr);
}

int sock_mcast_if(int fd, uint32_t if_addr) {
    struct in_addr a;
    a.s_addr = if_addr;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
}

int sock_mcast_ttl(int fd, int ttl) {
    unsigned char v = static_cast<unsigned char>(ttl & 0xff);
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v);
}

// Descriptors past FD_SETSIZE do not fit the set: FD_SET on them would write
// outside it, so they are ignored like descriptor 0.
int sock_fd_add(int fd, int max_fd, fd_set *set) {
    if (fd <= 0 || fd >= FD_SETSIZE)
        return max_fd;
    FD_SET(fd, set);
    return fd > max_fd ? fd : max_fd;
}

int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname) {
    if (fd < 0 || !ifname)
        return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    // The kernel reads at most IFNAMSIZ bytes; a 16-character name has no NUL
    // inside the request and is cut there by the kernel's own copy.
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0)
        return -1;
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(protocol);
    sll.sll_ifindex = ifr.ifr_ifindex;
    return bind(fd, reinterpret_cast<struct sockaddr *>(&sll), sizeof sll) == 0 ? 0 : -1;
}

int sock_create_raw(uint16_t protocol, const char *ifname) {
    int fd = socket(AF_PACKET, SOCK_RAW, htons(protocol));
    if (fd < 0)
        return -1;
    if (sock_bind_to_device(fd, protocol, ifname) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // extern "C"

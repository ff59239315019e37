// Socket helpers against the kernel's own sockets, inside a private network
// namespace (the raw-socket and interface cases need one anyway).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "basalt.h"
#include "netns.h"
#include "qemu_user.h"

namespace {

constexpr uint32_t kLoopback = 0x7f000001;  // host order

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

TEST(Sock, UdpAndTcpBindAndReadBack) {
    Fd u(sock_create_udp(kLoopback, 40001));
    ASSERT_GE(u.fd, 0);
    EXPECT_EQ(sock_port_get(u.fd), 40001);
    EXPECT_EQ(static_cast<uint32_t>(sock_addr_get(u.fd)), kLoopback);
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(u.fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);

    Fd t(sock_create_tcp(kLoopback, 40002));
    ASSERT_GE(t.fd, 0);
    EXPECT_EQ(sock_port_get(t.fd), 40002);
    getsockopt(t.fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_STREAM);
    int reuse = 1;
    getsockopt(t.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 0);

    // Port 0: unbound, even for an address that is not ours.
    Fd any(sock_create_udp(0x0a0b0c0d, 0));
    ASSERT_GE(any.fd, 0);
    EXPECT_EQ(sock_port_get(any.fd), 0);
    EXPECT_EQ(sock_addr_get(any.fd), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(sock_create_udp(0x0a0b0c0d, 40003), -1);  // not local: bind fails
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("bind(): ", 0), 0u) << err;
}

TEST(Sock, NonSocketDescriptors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(sock_port_get(p[0]), 65535);
    EXPECT_EQ(sock_addr_get(p[0]), -1);
    EXPECT_EQ(sock_broad_cast(p[0]), -1);
    close(p[0]);
    close(p[1]);
}

TEST(Sock, BlockingModeAndBroadcast) {
    Fd u(sock_create_udp(0, 0));
    EXPECT_EQ(sock_non_block(u.fd), 0);
    char b;
    EXPECT_EQ(recv(u.fd, &b, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(sock_block(u.fd), 0);
    EXPECT_EQ(sock_broad_cast(u.fd), 0);
    int on = 0;
    socklen_t len = sizeof on;
    getsockopt(u.fd, SOL_SOCKET, SO_BROADCAST, &on, &len);
    EXPECT_EQ(on, 1);
}

TEST(Sock, MulticastOnLoopback) {
    SKIP_UNDER_QEMU_USER("IP_MULTICAST_IF");
    Fd u(sock_create_udp(0, 40010));
    ASSERT_GE(u.fd, 0);
    ASSERT_EQ(testsupport::run_cmd("ip link set lo multicast on"), 0);
    uint32_t lo = htonl(kLoopback);
    uint32_t group = inet_addr("239.1.2.3");
    EXPECT_EQ(sock_mcast_group(u.fd, lo, group), 0);
    EXPECT_EQ(sock_mcast_group(u.fd, lo, group), -1);  // already a member
    EXPECT_EQ(sock_mcast_if(u.fd, lo), 0);
    struct in_addr ifa = {};
    socklen_t len = sizeof ifa;
    getsockopt(u.fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, &len);
    EXPECT_EQ(ifa.s_addr, lo);
    EXPECT_EQ(sock_mcast_ttl(u.fd, 300), 0);
    unsigned char ttl = 0;
    len = sizeof ttl;
    getsockopt(u.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &len);
    EXPECT_EQ(ttl, 44);

    // A datagram to the group reaches the member through lo.
    Fd tx(sock_create_udp(0, 0));
    sock_mcast_if(tx.fd, lo);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = group;
    to.sin_port = htons(40010);
    ASSERT_EQ(sendto(tx.fd, "m", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 1);
    struct timeval tv = {5, 0};
    setsockopt(u.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b = 0;
    EXPECT_EQ(recv(u.fd, &b, 1, 0), 1);
    EXPECT_EQ(sock_mcast_leave_group(u.fd, lo, group), 0);
    EXPECT_EQ(sock_mcast_leave_group(u.fd, lo, group), -1);
}

TEST(Sock, FdAddTable) {
    struct Case {
        int fd, max, want;
        bool set;
    } cases[] = {
        {0, 5, 5, false}, {-1, 5, 5, false}, {3, -1, 3, true},
        {3, 9, 9, true},  {9, 3, 9, true},   {FD_SETSIZE, 3, 3, false},
    };
    for (const Case &c : cases) {
        fd_set set;
        FD_ZERO(&set);
        EXPECT_EQ(sock_fd_add(c.fd, c.max, &set), c.want) << c.fd;
        int bits = 0;
        for (int i = 0; i < FD_SETSIZE; ++i) bits += FD_ISSET(i, &set) ? 1 : 0;
        EXPECT_EQ(bits, c.set ? 1 : 0) << c.fd;
    }
}

TEST(Sock, RawSocketsAndInterfaceNames) {
    Fd r(sock_create_raw(ETH_P_ARP, "lo"));
    ASSERT_GE(r.fd, 0);
    struct sockaddr_ll {
        unsigned short family, protocol;
        int ifindex;
    } ll = {};
    socklen_t len = sizeof ll;
    ASSERT_EQ(getsockname(r.fd, reinterpret_cast<sockaddr *>(&ll), &len), 0);
    EXPECT_EQ(ll.ifindex, static_cast<int>(if_nametoindex("lo")));
    EXPECT_EQ(ntohs(ll.protocol), ETH_P_ARP);

    EXPECT_EQ(sock_create_raw(ETH_P_ARP, "nosuchif0"), -1);
    EXPECT_EQ(sock_bind_to_device(-1, ETH_P_ARP, "lo"), -1);
    Fd s(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP)));
    EXPECT_EQ(sock_bind_to_device(s.fd, ETH_P_ARP, nullptr), -1);
    EXPECT_EQ(sock_bind_to_device(s.fd, ETH_P_ARP, "nosuchif0"), -1);
    EXPECT_EQ(fcntl(s.fd, F_GETFD), 0) << "the socket stays open";

    // Long names are cut to the 16-byte request field (the kernel then reads
    // it as a string of at most 15 characters): the tail never overruns it.
    ASSERT_EQ(testsupport::run_cmd("ip link add abcdefghijklmno type veth peer name vp0"), 0);
    EXPECT_EQ(sock_bind_to_device(s.fd, ETH_P_ARP, "abcdefghijklmno"), 0);
    Fd s2(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP)));
    EXPECT_EQ(sock_bind_to_device(s2.fd, ETH_P_ARP, "abcdefghijklmnoXYZ-and-much-more"), 0);
    testsupport::run_cmd("ip link del abcdefghijklmno");
}

}  // namespace

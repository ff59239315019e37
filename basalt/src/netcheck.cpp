// Checks on user-supplied network settings, and an ARP probe that tells
// whether an IPv4 address is already used on the local link.
//
// Addresses cross the interface in network byte order; the checks read them
// in host order. Nothing here keeps state or takes a lock.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "basalt.h"
#include "netcheck_internal.h"

namespace {

constexpr int kMtuMin = 576;
constexpr int kMtuMax = 1500;
constexpr size_t kDomainMax = 254;
constexpr size_t kLabelMax = 63;

unsigned first_octet(uint32_t addr) { return ntohl(addr) >> 24; }

// ARP request frame as it goes on the wire: Ethernet header, the ARP
// payload for IPv4 over Ethernet, zero padding to the 60-byte minimum.
constexpr size_t kFrameLen = 60;
constexpr size_t kArpMinLen = 42;
constexpr size_t kOffDstMac = 0;
constexpr size_t kOffSrcMac = 6;
constexpr size_t kOffEthertype = 12;
constexpr size_t kOffHwType = 14;
constexpr size_t kOffProtoType = 16;
constexpr size_t kOffHwLen = 18;
constexpr size_t kOffProtoLen = 19;
constexpr size_t kOffOp = 20;
constexpr size_t kOffSenderMac = 22;
constexpr size_t kOffSenderIp = 28;
constexpr size_t kOffTargetMac = 32;
constexpr size_t kOffTargetIp = 38;
constexpr uint16_t kHwEthernet = 1;
constexpr uint16_t kArpRequest = 1;
constexpr uint16_t kArpReply = 2;
constexpr size_t kMacLen = 6;
constexpr size_t kIpLen = 4;
static_assert(kOffSenderIp + kIpLen == kOffTargetMac && kOffTargetMac + kMacLen == kOffTargetIp,
              "the target MAC (left zero) lies between the sender and target addresses");
static_assert(kOffTargetIp + kIpLen == kArpMinLen, "ARP payload ends at 42");

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void build_request(uint8_t *f, uint32_t target, uint32_t src_addr, const uint8_t *src_mac) {
    memset(f, 0, kFrameLen);
    memset(f + kOffDstMac, 0xff, kMacLen);
    memcpy(f + kOffSrcMac, src_mac, kMacLen);
    put16(f + kOffEthertype, ETH_P_ARP);
    put16(f + kOffHwType, kHwEthernet);
    put16(f + kOffProtoType, ETH_P_IP);
    f[kOffHwLen] = kMacLen;
    f[kOffProtoLen] = kIpLen;
    put16(f + kOffOp, kArpRequest);
    memcpy(f + kOffSenderMac, src_mac, kMacLen);
    memcpy(f + kOffSenderIp, &src_addr, kIpLen);
    memcpy(f + kOffTargetIp, &target, kIpLen);
}

bool is_reply_for(const uint8_t *f, ssize_t len, uint32_t target) {
    return len >= static_cast<ssize_t>(kArpMinLen) && get16(f + kOffOp) == kArpReply &&
           memcmp(f + kOffSenderIp, &target, kIpLen) == 0;
}

// SOCK_PACKET sends to a generic address naming the interface: family 0,
// the name in sa_data, NUL-terminated within it.
int send_request(int fd, const uint8_t *frame, const char *ifname) {
    struct sockaddr to;
    memset(&to, 0, sizeof to);
    strncpy(to.sa_data, ifname, sizeof to.sa_data - 1);
    return static_cast<int>(sendto(fd, frame, kFrameLen, 0, &to, sizeof to));
}

}  // namespace

namespace basalt {
namespace netcheck {

// Waits for the reply. Every wake-up that does not settle the probe (a
// timeout, another frame, an interrupted poll) costs its elapsed time plus
// 1 ms, so the caller is blocked for about timeout_ms at most even when
// signals keep interrupting the wait.
int await_reply(int fd, uint32_t target, const uint8_t *own_mac, unsigned timeout_ms) {
    int64_t remaining = timeout_ms;
    uint8_t frame[kFrameLen];
    for (;;) {
        int64_t start = ozmo_get_us();
        struct pollfd pfd = {fd, POLLIN, 0};
        int wait = remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
        int n = poll(&pfd, 1, wait);
        if (n < 0 && errno != EINTR && errno != ENOMEM)
            return 1;
        if (n > 0) {
            ssize_t len;
            do
                len = read(fd, frame, sizeof frame);
            while (len < 0 && errno == EINTR);
            if (len < 0)
                return 1;
            if (is_reply_for(frame, len, target)) {
                if (own_mac && memcmp(frame + kOffSenderMac, own_mac, kMacLen) == 0)
                    return 1;
                return 0;
            }
        }
        remaining -= (ozmo_get_us() - start) / 1000 + 1;
        if (remaining < 0)
            return 1;
    }
}

}  // namespace netcheck
}  // namespace basalt

extern "C" {

int ip_network_id(uint32_t addr) {
    unsigned o = first_octet(addr);
    if (o < 128)
        return 'A';
    if (o < 192)
        return 'B';
    if (o < 224)
        return 'C';
    if (o < 240)
        return 'D';
    return 'E';
}

int valid_ip_addr(uint32_t addr) {
    unsigned o = first_octet(addr);
    return o != 0 && o != 127 && o < 240;
}

int is_multi_ip(uint32_t addr) {
    unsigned o = first_octet(addr);
    return o >= 224 && o <= 239;
}

int valid_mask(uint32_t mask) {
    uint32_t m = ntohl(mask);
    // Contiguous from the top: the complement plus one is a power of two.
    return m != 0 && ((~m + 1) & ~m) == 0;
}

int valid_ip_mask_pair(uint32_t addr, uint32_t mask) {
    if (!valid_ip_addr(addr) || is_multi_ip(addr))
        return 0;
    uint32_t h = ntohl(addr);
    uint32_t m = ntohl(mask);
    uint32_t net = h & m;
    if (net == 0 || net == m)
        return 0;
    uint32_t host = h & ~m;
    if (host == 0 || host == ~m)
        return 0;
    uint32_t classful = h;
    switch (ip_network_id(addr)) {
    case 'A': classful &= 0xff000000u; break;
    case 'B': classful &= 0xffff0000u; break;
    case 'C': classful &= 0xffffff00u; break;
    default: break;
    }
    return m > classful;
}

int check_valid_param(int mtu, uint32_t addr, uint32_t mask, uint32_t gateway) {
    if (mtu < kMtuMin || mtu > kMtuMax)
        return -1;
    if (!valid_ip_addr(addr) || is_multi_ip(addr))
        return -1;
    if (!valid_mask(mask) || !valid_ip_mask_pair(addr, mask))
        return -1;
    if (gateway == 0)
        return 0;
    return valid_ip_addr(gateway) && !is_multi_ip(gateway) ? 0 : -1;
}

int valid_domain(const char *name) {
    if (!name)
        return 0;
    size_t len = strnlen(name, kDomainMax + 1);
    if (len == 0 || len > kDomainMax)
        return 0;
    static const char kAllowed[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-";
    if (strspn(name, kAllowed) != len)
        return 0;
    // Labels between dots: none empty (leading, doubled or trailing dot),
    // none longer than 63.
    size_t pos = 0;
    while (pos < len) {
        size_t label = strcspn(name + pos, ".");
        if (label == 0 || label > kLabelMax)
            return 0;
        pos += label + 1;
        if (pos == len)
            return 0;
    }
    return 1;
}

int arpping(uint32_t addr, const uint8_t *own_mac, uint32_t src_addr, const uint8_t *src_mac,
            const char *ifname, unsigned int timeout_ms) {
    int fd = socket(AF_PACKET, SOCK_PACKET, htons(ETH_P_ARP));
    if (fd < 0)
        return -1;
    int on = 1;
    int rc = 1;
    uint8_t frame[kFrameLen];
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0) {
        build_request(frame, addr, src_addr, src_mac);
        if (send_request(fd, frame, ifname) >= 0)
            rc = basalt::netcheck::await_reply(fd, addr, own_mac, timeout_ms);
    }
    close(fd);
    return rc;
}

}  // extern "C"

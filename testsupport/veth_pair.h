// A second host on the link for tests and the demo: a fresh network
// namespace joined to the current one by a veth pair. The peer's own kernel
// answers ARP and ping for its address. Use it only inside a private
// namespace (enter_private_netns); everything goes away with the object.
//
// The peer namespace is held by a descriptor only, so nothing is left in
// /run/netns if the process dies.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "netns.h"

namespace testsupport {

class VethPeer {
public:
    VethPeer() = default;
    VethPeer(const VethPeer &) = delete;
    VethPeer &operator=(const VethPeer &) = delete;
    ~VethPeer() {
        if (linked_)
            run_cmd("ip link del %s 2>/dev/null", local_);
        if (peer_ns_ >= 0)
            close(peer_ns_);
        if (own_ns_ >= 0)
            close(own_ns_);
    }

    // Makes the pair: `local` here with local_cidr, `remote` in the peer
    // namespace with remote_cidr, both up. False (and a message) on failure.
    bool create(const char *local, const char *local_cidr, const char *remote,
                const char *remote_cidr) {
        if (!in_private_netns())
            return false;
        snprintf(local_, sizeof local_, "%s", local);
        snprintf(remote_, sizeof remote_, "%s", remote);
        own_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (own_ns_ < 0 || unshare(CLONE_NEWNET) != 0)
            return false;
        peer_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (setns(own_ns_, CLONE_NEWNET) != 0)
            return false;  // cannot get back: the caller must stop
        if (peer_ns_ < 0)
            return false;
        if (run_cmd("ip link add %s type veth peer name %s netns /proc/%d/fd/%d", local_,
                    remote_, static_cast<int>(getpid()), peer_ns_) != 0)
            return false;
        linked_ = true;
        if (run_cmd("ip addr add %s dev %s && ip link set %s up", local_cidr, local_,
                    local_) != 0)
            return false;
        bool ok = false;
        in_peer([&] {
            ok = run_cmd("ip link set lo up && ip addr add %s dev %s && ip link set %s up",
                         remote_cidr, remote_, remote_) == 0;
        });
        return ok;
    }

    // Runs fn with the calling thread inside the peer namespace: commands it
    // starts and sockets it opens belong to the peer.
    template <class F>
    bool in_peer(F fn) {
        if (setns(peer_ns_, CLONE_NEWNET) != 0)
            return false;
        fn();
        return setns(own_ns_, CLONE_NEWNET) == 0;
    }

    bool local_mac(uint8_t mac[6]) { return read_mac(local_, mac); }
    bool remote_mac(uint8_t mac[6]) {
        bool ok = false;
        in_peer([&] { ok = read_mac(remote_, mac); });
        return ok;
    }
    const char *local_name() const { return local_; }
    const char *remote_name() const { return remote_; }

private:
    static bool read_mac(const char *ifname, uint8_t mac[6]) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
        bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
        if (ok)
            memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        close(fd);
        return ok;
    }

    int own_ns_ = -1;
    int peer_ns_ = -1;
    bool linked_ = false;
    char local_[IFNAMSIZ] = {};
    char remote_[IFNAMSIZ] = {};
};

}  // namespace testsupport

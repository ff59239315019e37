// Helpers of the bus tests: netlink availability, raw netlink sockets, peer
// endpoints in forked processes, and pumping a handler until something holds.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dms_internal.h"
#include "netlink_probe.h"

namespace bustest {

constexpr int kWaitMs = 5000;

#define SKIP_WITHOUT_NETLINK()                                  \
    do {                                                         \
        std::string why_;                                        \
        if (bustest::netlink_unusable(&why_))                   \
            GTEST_SKIP() << "no netlink for the bus: " << why_; \
    } while (0)

// The protocol the transport picked on this machine.
inline int bus_protocol() {
    int s = g_network_module.network_init();
    int proto = -1;
    socklen_t len = sizeof proto;
    getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &proto, &len);
    close(s);
    return proto;
}

// A plain netlink socket of the bus's protocol, bound to port (0: unbound).
inline int raw_socket(uint32_t port, uint32_t groups = 0) {
    int s = socket(AF_NETLINK, SOCK_DGRAM, bus_protocol());
    if (s >= 0 && (port || groups)) {
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_pid = port;
        a.nl_groups = groups;
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
    }
    return s;
}

inline ssize_t raw_sendto(int s, const void *data, size_t len, uint32_t port, uint32_t groups) {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = port;
    a.nl_groups = groups;
    return sendto(s, data, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// One bus message (source src, mid, payload) in a datagram from s to port
// and groups, as a forged or foreign endpoint would send it.
inline ssize_t raw_send_msg(int s, uint32_t src, uint32_t mid, const void *payload, uint32_t len,
                            uint32_t dst, uint32_t port, uint32_t groups = 0) {
    std::vector<uint8_t> d(16 + ((DMS_MSG_LEN(len) + 3) & ~3u), 0);
    if (dms_pack_msg(d.data() + 16, src, mid, payload, len, dst) != 0)
        return -1;
    nlmsghdr nh{};
    nh.nlmsg_len = DMS_MSG_LEN(len);
    memcpy(d.data(), &nh, sizeof nh);
    return raw_sendto(s, d.data(), d.size(), port, groups);
}

// Fills the receive queue of the socket bound to port, which nobody reads,
// until it takes nothing more, not even the smallest datagram.
inline void fill_queue(uint32_t port) {
    int s = raw_socket(0);
    uint8_t junk[1024] = {};
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    for (size_t size : {sizeof junk, size_t(16)})
        while (sendto(s, junk, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to), sizeof to) > 0) {
        }
    close(s);
}

inline bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// When a handler's socket wants a dms_receive. An overflow can leave the
// queue empty with its error pending (the reader had just taken the last
// datagram): the kernel then drops every datagram to it until the error is
// read, and poll reports POLLERR without POLLIN.
constexpr short kReceiveEvents = POLLIN | POLLERR;

// Receives on the handlers until pred() holds (false after a generous bound).
inline bool pump_until(std::vector<dms_handler *> hs, const std::function<bool()> &pred,
                       int timeout_ms = kWaitMs) {
    int64_t end = now_ms() + timeout_ms;
    while (!pred()) {
        if (now_ms() > end)
            return false;
        std::vector<pollfd> fds;
        for (dms_handler *h : hs) fds.push_back({h->fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 10);
        for (size_t i = 0; i < hs.size(); ++i)
            if (fds[i].revents & kReceiveEvents)
                while (dms_receive(hs[i]) != DMS_ERR_RECV) {
                }
    }
    return true;
}

inline bool pump_until(dms_handler *h, const std::function<bool()> &pred, int timeout_ms = kWaitMs) {
    return pump_until(std::vector<dms_handler *>{h}, pred, timeout_ms);
}

inline dms_neighbor *neighbor(dms_handler *h, uint32_t id) {
    for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next)
        if (reinterpret_cast<dms_neighbor *>(p)->id == id)
            return reinterpret_cast<dms_neighbor *>(p);
    return nullptr;
}

inline bool knows(dms_handler *h, uint32_t id, uint32_t mid) {
    dms_neighbor *n = neighbor(h, id);
    return n && dms_neighbor_find_mid(n, mid);
}

// A test's own endpoints in this process, destroyed at its end.
class Endpoints : public ::testing::Test {
protected:
    void TearDown() override {
        for (dms_handler *h : hs_) dms_destroy_handler(h);
    }
    dms_handler *make(uint32_t id) {
        dms_handler *h = dms_create_handler(id);
        EXPECT_NE(h, nullptr) << id;
        if (h) hs_.push_back(h);
        return h;
    }
    std::vector<dms_handler *> hs_;
};

// Receives everything queued at h now.
inline void drain(dms_handler *h) {
    while (dms_receive(h) != DMS_ERR_RECV) {
    }
}

// Calls send(i) for i in [0, n), letting h receive after each batch: a
// burst that fits in h's queue, however many there are in all.
inline void in_batches(dms_handler *h, int n, const std::function<void(int)> &send) {
    constexpr int kBatch = 40;
    for (int i = 0; i < n; i += kBatch) {
        for (int j = i; j < i + kBatch && j < n; ++j) send(j);
        if (!readable(h->fd, kWaitMs))
            return;
        drain(h);
    }
}

// An endpoint in a forked process, driven by one-line commands and
// reporting one line per event:
//   attach M | detach M | echo M R (callback on M sends R with the payload)
//   send M TEXT | sendto DST M TEXT | neighbors | quit
// Reports: "ready", "got M FROM LEN TEXT", "sent RC", "neighbors N K".
class Peer {
public:
    Peer(uint32_t id, std::vector<uint32_t> mids);
    ~Peer();
    void command(const std::string &line);
    // Next report line, or "" after the bound.
    std::string next(int timeout_ms = kWaitMs);
    // Reads reports until one starts with prefix; returns it ("" on time-out).
    std::string expect(const std::string &prefix, std::vector<std::string> *skipped = nullptr);
    // Waits for the process to end; returns its exit status.
    int wait_exit();
    // Kills the process at once (no leave) and reaps it.
    void kill_now();
    uint32_t id() const { return id_; }

private:
    uint32_t id_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

}  // namespace bustest

// The ARP probe against real kernels: this namespace and a peer namespace
// joined by a veth pair. The peer's kernel answers for its own address; a
// packet socket on the peer side sees what the probe puts on the wire and
// can answer with frames of its own.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "basalt.h"
#include "veth_pair.h"

namespace {

using Frame = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

const char *const kLocalIp = "10.77.0.1";
const char *const kPeerIp = "10.77.0.2";
const char *const kUnusedIp = "10.77.0.9";

uint32_t ip(const char *dotted) {
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

int64_t now_ms() { return ozmo_get_us() / 1000; }

// ARP over Ethernet for IPv4, built field by field for comparison and for
// the peer's crafted answers.
Frame arp_frame(uint16_t op, const Mac &eth_dst, const Mac &sender_mac, uint32_t sender_ip,
                const Mac &target_mac, uint32_t target_ip, size_t len = 60) {
    Frame f(len < 42 ? 42 : len, 0);
    memcpy(&f[0], eth_dst.data(), 6);
    memcpy(&f[6], sender_mac.data(), 6);
    f[12] = 0x08, f[13] = 0x06;
    f[14] = 0x00, f[15] = 0x01;
    f[16] = 0x08, f[17] = 0x00;
    f[18] = 6, f[19] = 4;
    f[20] = 0, f[21] = static_cast<uint8_t>(op);
    memcpy(&f[22], sender_mac.data(), 6);
    memcpy(&f[28], &sender_ip, 4);
    memcpy(&f[32], target_mac.data(), 6);
    memcpy(&f[38], &target_ip, 4);
    f.resize(len);
    return f;
}

class ArpProbe : public testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new testsupport::VethPeer;
        ASSERT_TRUE(peer_->create("arpl0", "10.77.0.1/24", "arpr0", "10.77.0.2/24"));
        ASSERT_TRUE(peer_->local_mac(local_mac_.data()));
        ASSERT_TRUE(peer_->remote_mac(peer_mac_.data()));
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(peer_, nullptr);
        // A capture socket on the peer's end, opened inside its namespace.
        peer_->in_peer([&] {
            tap_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
            struct sockaddr_ll sll = {};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(ETH_P_ARP);
            sll.sll_ifindex = static_cast<int>(if_nametoindex(peer_->remote_name()));
            if (tap_ >= 0 && bind(tap_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0) {
                close(tap_);
                tap_ = -1;
            }
            tap_ifindex_ = sll.sll_ifindex;
        });
        ASSERT_GE(tap_, 0);
    }
    void TearDown() override {
        if (tap_ >= 0)
            close(tap_);
    }

    int probe(const char *target, const uint8_t *own_mac, unsigned timeout_ms,
              const char *ifname = "arpl0") {
        return arpping(ip(target), own_mac, ip(kLocalIp), local_mac_.data(), ifname, timeout_ms);
    }

    // Next ARP request for target seen on the peer's end, or an empty frame
    // after a generous wait.
    Frame next_request_for(uint32_t target) {
        int64_t deadline = now_ms() + 5000;
        for (int64_t left; (left = deadline - now_ms()) > 0;) {
            struct pollfd p = {tap_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            uint8_t buf[1600];
            ssize_t n = recv(tap_, buf, sizeof buf, 0);
            if (n >= 42 && buf[21] == 1 && memcmp(buf + 38, &target, 4) == 0)
                return Frame(buf, buf + n);
        }
        return {};
    }

    int pending_requests(uint32_t target) {
        int count = 0;
        for (;;) {
            struct pollfd p = {tap_, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                return count;
            uint8_t buf[1600];
            ssize_t n = recv(tap_, buf, sizeof buf, 0);
            if (n >= 42 && buf[21] == 1 && memcmp(buf + 38, &target, 4) == 0)
                ++count;
        }
    }

    void send_from_peer(const Frame &f) {
        struct sockaddr_ll to = {};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = tap_ifindex_;
        to.sll_halen = 6;
        memcpy(to.sll_addr, f.data(), 6);
        ASSERT_EQ(sendto(tap_, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(f.size()));
    }

    static testsupport::VethPeer *peer_;
    static Mac local_mac_;
    static Mac peer_mac_;
    int tap_ = -1;
    int tap_ifindex_ = 0;
};

testsupport::VethPeer *ArpProbe::peer_;
Mac ArpProbe::local_mac_;
Mac ArpProbe::peer_mac_;

const Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const Mac kZero = {};
const Mac kStranger = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST_F(ArpProbe, UsedAddressIsAnsweredByThePeerKernel) {
    EXPECT_EQ(probe(kPeerIp, local_mac_.data(), 2000), 0);
    EXPECT_EQ(probe(kPeerIp, nullptr, 2000), 0);
    // The only answer comes from the MAC we call our own: not a conflict.
    EXPECT_EQ(probe(kPeerIp, peer_mac_.data(), 2000), 1);
}

TEST_F(ArpProbe, RequestHasTheSixtyByteLayout) {
    EXPECT_EQ(probe(kPeerIp, local_mac_.data(), 2000), 0);
    Frame seen = next_request_for(ip(kPeerIp));
    Frame want = arp_frame(1, kBroadcast, local_mac_, ip(kLocalIp), kZero, ip(kPeerIp));
    ASSERT_EQ(seen.size(), 60u);
    EXPECT_EQ(seen, want);
}

TEST_F(ArpProbe, UnusedAddressTimesOut) {
    int64_t t0 = now_ms();
    EXPECT_EQ(probe(kUnusedIp, local_mac_.data(), 300), 1);
    EXPECT_GE(now_ms() - t0, 290);  // it waited for the whole timeout
    EXPECT_EQ(pending_requests(ip(kUnusedIp)), 1);
}

TEST_F(ArpProbe, ZeroTimeoutSendsOneRequestAndGivesUp) {
    EXPECT_EQ(probe(kUnusedIp, local_mac_.data(), 0), 1);
    EXPECT_EQ(pending_requests(ip(kUnusedIp)), 1);
}

TEST_F(ArpProbe, FailuresToSendOrToOpen) {
    EXPECT_EQ(probe(kPeerIp, local_mac_.data(), 100, "nosuch0"), 1);
    EXPECT_EQ(probe(kPeerIp, local_mac_.data(), 100, ""), 1);
    // No descriptor left for the packet socket.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        _exit(probe(kPeerIp, local_mac_.data(), 100) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Frames the peer sends once it has seen the request for the unused
// address; only a full reply from that address ends the wait early.
TEST_F(ArpProbe, OnlyAFullReplyFromTheAddressCounts) {
    const uint32_t target = ip(kUnusedIp);
    const uint32_t local = ip(kLocalIp);
    const Frame reply = arp_frame(2, local_mac_, kStranger, target, local_mac_, local);
    const Frame short_reply(reply.begin(), reply.begin() + 41);
    const Frame other_address = arp_frame(2, local_mac_, kStranger, ip("10.77.0.10"), local_mac_, local);
    const Frame request_from_it = arp_frame(1, kBroadcast, kStranger, target, kZero, local);
    const Frame reply_as_us = arp_frame(2, local_mac_, local_mac_, target, local_mac_, local);
    struct Case {
        const char *what;
        std::vector<Frame> frames;
        bool own_mac;
        int expected;
    };
    const Case cases[] = {
        {"reply from another host", {reply}, true, 0},
        {"reply, no own MAC given", {reply}, false, 0},
        {"reply from our own MAC", {reply_as_us}, true, 1},
        {"reply for another address", {other_address}, true, 1},
        {"request from the address", {request_from_it}, true, 1},
        {"reply cut below 42 bytes", {short_reply}, true, 1},
        {"noise, then the reply", {short_reply, other_address, request_from_it, reply}, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> answered{false};
        std::thread peer([&] {
            if (next_request_for(target).empty())
                return;
            for (const Frame &f : c.frames)
                send_from_peer(f);
            answered = true;
        });
        int rc = probe(kUnusedIp, c.own_mac ? local_mac_.data() : nullptr, 600);
        peer.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(rc, c.expected);
    }
}

// A caller whose thread is interrupted by signals again and again still
// gets its answer after about the timeout, not after one timeout per signal.
TEST_F(ArpProbe, SignalsDoNotStretchTheWait) {
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    pthread_t self = pthread_self();
    std::atomic<bool> done{false};
    std::thread nag([&] {
        while (!done) {
            pthread_kill(self, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    int64_t t0 = now_ms();
    int rc = probe(kUnusedIp, local_mac_.data(), 250);
    int64_t took = now_ms() - t0;
    done = true;
    nag.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, 1);
    // One 1 ms step per signal would take about 250 x 25 ms here.
    EXPECT_LT(took, 3000);
}

}  // namespace

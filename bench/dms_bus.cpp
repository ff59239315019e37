// bench_dms: two processes exchanging messages of 64 bytes and 8 KiB.
//
//   RoundTrip/<transport>/<bytes>  one message out and its echo back
//   OneWay/<transport>/<bytes>     a stream, acknowledged every kWindow messages
//
// Transports: the bus (dms_send by mid, the peer answers from its callback
// with dms_send), raw netlink datagrams on the same protocol (blocking
// sendto/recv), and an AF_UNIX datagram socket pair. The bus side waits with
// poll() + dms_receive(), as an application watching the socket does. Runs
// in a private network namespace so endpoint ids meet no other process.
#include <benchmark/benchmark.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "dms.h"
#include "netns.h"

// Allocations of this process (the sending and answer-receiving side),
// reported per message: the bus should make none on its paths.
#include "alloc_count.h"

using bench::g_allocs;

namespace {

void report_allocs(benchmark::State &state, long before, int64_t messages) {
    state.counters["allocs_per_msg"] =
        messages ? double(g_allocs.load() - before) / double(messages) : 0.0;
}

constexpr uint32_t kWindow = 32;
constexpr uint32_t kParentId = 9100, kChildId = 9101;
constexpr uint32_t kMidPing = 100, kMidPong = 101, kMidData = 102, kMidAck = 103;

// ------------------------------------------------------------ peer process
struct Child {
    pid_t pid = -1;
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

template <typename Fn>
Child spawn(Fn body) {
    Child c;
    fflush(stdout);
    c.pid = fork();
    if (c.pid == 0) {
        signal(SIGTERM, SIG_DFL);
        body();
        _exit(0);
    }
    return c;
}

// ------------------------------------------------------------------- bus
uint32_t g_rx_count;
uint32_t g_child_count;

int parent_cb(dms_handler *, void *, uint32_t, uint32_t) {
    g_rx_count++;
    return 0;
}
int child_echo(dms_handler *h, void *p, uint32_t len, uint32_t) {
    return dms_send(h, kMidPong, p, len);
}
int child_sink(dms_handler *h, void *, uint32_t, uint32_t) {
    if (++g_child_count % kWindow == 0)
        dms_send(h, kMidAck, "", 0);
    return 0;
}

void bus_child() {
    dms_handler *h = dms_create_handler(kChildId);
    if (!h) _exit(1);
    dms_attach_event(h, kMidPing, child_echo);
    dms_attach_event(h, kMidData, child_sink);
    for (;;) {
        pollfd p{dms_get_sockfd(h), POLLIN, 0};
        poll(&p, 1, -1);
        while (dms_receive(h) != DMS_ERR_RECV) {
        }
    }
}

// poll() + dms_receive() until the awaited message is in; no extra receive
// after it, as the raw peers make none either.
void bus_wait(dms_handler *h, uint32_t want) {
    while (g_rx_count < want) {
        pollfd p{dms_get_sockfd(h), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return;  // lost: the timing shows it
        while (g_rx_count < want && dms_receive(h) != DMS_ERR_RECV) {
        }
    }
}

struct BusPair {
    dms_handler *h = nullptr;
    Child child;
    bool open() {
        child = spawn(bus_child);
        h = dms_create_handler(kParentId);
        if (!h) return false;
        dms_attach_event(h, kMidPong, parent_cb);
        dms_attach_event(h, kMidAck, parent_cb);
        // Until both have learned each other, pings go nowhere or are lost.
        for (int i = 0; i < 500; ++i) {
            g_rx_count = 0;
            dms_send(h, kMidPing, "x", 1);
            bus_wait(h, 1);
            if (g_rx_count == 1) return true;
            usleep(2000);
        }
        return false;
    }
    ~BusPair() {
        child.stop();
        dms_destroy_handler(h);
    }
};

void BM_RoundTrip_Bus(benchmark::State &state) {
    BusPair bus;
    if (!bus.open()) return state.SkipWithError("bus peers did not meet");
    std::vector<uint8_t> msg(size_t(state.range(0)), 0x5A);
    long before = g_allocs.load();
    for (auto _ : state) {
        g_rx_count = 0;
        dms_send(bus.h, kMidPing, msg.data(), uint32_t(msg.size()));
        bus_wait(bus.h, 1);
    }
    report_allocs(state, before, state.iterations() * 2);
    state.SetItemsProcessed(state.iterations());
}

void BM_OneWay_Bus(benchmark::State &state) {
    BusPair bus;
    if (!bus.open()) return state.SkipWithError("bus peers did not meet");
    std::vector<uint8_t> msg(size_t(state.range(0)), 0x5A);
    int64_t failed = 0;  // a full receive queue past the 10 ms send time-out
    long before = g_allocs.load();
    for (auto _ : state) {
        g_rx_count = 0;
        for (uint32_t i = 0; i < kWindow; ++i)
            failed += dms_send(bus.h, kMidData, msg.data(), uint32_t(msg.size())) != 0;
        bus_wait(bus.h, 1);
    }
    report_allocs(state, before, state.iterations() * (kWindow + 1));
    state.counters["send_failures"] = double(failed);
    state.SetItemsProcessed(state.iterations() * kWindow);
    state.SetBytesProcessed(state.iterations() * kWindow * state.range(0));
}

// --------------------------------------------- raw datagrams (netlink, unix)
// A datagram starting with 'A' asks for an acknowledgement, 'E' for an echo.
void datagram_child(int s, int peer_port) {
    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN + 64);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = uint32_t(peer_port);
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        if (buf[0] == 'D') continue;
        size_t out = buf[0] == 'E' ? size_t(n) : 1;
        if (peer_port) sendto(s, buf.data(), out, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        else send(s, buf.data(), out, 0);
    }
}

struct DatagramPair {
    int s = -1;
    sockaddr_nl to{};
    bool netlink = false;
    Child child;
    bool open_netlink() {
        netlink = true;
        int proto = -1;
        int probe = g_network_module.network_init();
        socklen_t l = sizeof proto;
        getsockopt(probe, SOL_SOCKET, SO_PROTOCOL, &proto, &l);
        close(probe);
        int c = bind_nl(proto, kChildId);
        s = bind_nl(proto, kParentId);
        if (s < 0 || c < 0) return false;
        child = spawn([c] { datagram_child(c, int(kParentId)); });
        close(c);
        to.nl_family = AF_NETLINK;
        to.nl_pid = kChildId;
        return true;
    }
    bool open_unix() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return false;
        int c = sv[1];
        s = sv[0];
        child = spawn([c] { datagram_child(c, 0); });
        close(c);
        return true;
    }
    static int bind_nl(int proto, uint32_t port) {
        int fd = socket(AF_NETLINK, SOCK_DGRAM, proto);
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_pid = port;
        int big = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
        return fd;
    }
    void send_one(const std::vector<uint8_t> &m) {
        if (netlink) sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        else send(s, m.data(), m.size(), 0);
    }
    void recv_one(std::vector<uint8_t> &buf) { recv(s, buf.data(), buf.size(), 0); }
    ~DatagramPair() {
        child.stop();
        if (s >= 0) close(s);
    }
};

void open_pair(DatagramPair &p, bool netlink, benchmark::State &state) {
    if (!(netlink ? p.open_netlink() : p.open_unix())) state.SkipWithError("no sockets");
}

void round_trip(benchmark::State &state, bool netlink) {
    DatagramPair p;
    open_pair(p, netlink, state);
    std::vector<uint8_t> msg(size_t(state.range(0)), 0x5A), buf(DMS_MAX_MSG_LEN + 64);
    msg[0] = 'E';
    for (auto _ : state) {
        p.send_one(msg);
        p.recv_one(buf);
    }
    state.SetItemsProcessed(state.iterations());
}

void one_way(benchmark::State &state, bool netlink) {
    DatagramPair p;
    open_pair(p, netlink, state);
    std::vector<uint8_t> msg(size_t(state.range(0)), 0x5A), buf(DMS_MAX_MSG_LEN + 64);
    for (auto _ : state) {
        msg[0] = 'D';
        for (uint32_t i = 1; i < kWindow; ++i) p.send_one(msg);
        msg[0] = 'A';
        p.send_one(msg);
        p.recv_one(buf);
    }
    state.SetItemsProcessed(state.iterations() * kWindow);
    state.SetBytesProcessed(state.iterations() * kWindow * state.range(0));
}

void BM_RoundTrip_Netlink(benchmark::State &s) { round_trip(s, true); }
void BM_RoundTrip_Unix(benchmark::State &s) { round_trip(s, false); }
void BM_OneWay_Netlink(benchmark::State &s) { one_way(s, true); }
void BM_OneWay_Unix(benchmark::State &s) { one_way(s, false); }

}  // namespace

BENCHMARK(BM_RoundTrip_Bus)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_RoundTrip_Netlink)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_RoundTrip_Unix)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_OneWay_Bus)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_OneWay_Netlink)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_OneWay_Unix)->Arg(64)->Arg(8192)->UseRealTime();

int main(int argc, char **argv) {
    if (!testsupport::enter_private_netns(nullptr, 0)) {
        fprintf(stderr, "bench_dms: no private network namespace\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

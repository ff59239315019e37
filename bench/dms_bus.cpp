// bench_dms: the bus beside raw netlink datagrams and AF_UNIX datagrams of
// the same sizes (64 bytes and 8 KiB), between processes.
//
//   RoundTrip/<transport>/<bytes>  one message out and its echo back
//   OneWay/<transport>/<bytes>     a stream, acknowledged every kWindow messages
//   FanOut/<transport>/<bytes>     one message to each of kFanout receivers,
//                                  kWindow times, then one ack from each
//   Seal/<bytes>, Check/<bytes>    sealing and checking one message (the CRC)
//
// The bus sends with dms_send by mid (the echo peer answers from its
// callback with dms_send); the raw peers use blocking sendto/recv. The bus
// side waits with poll() and makes one dms_receive() per readable event
// where one message is awaited, as an event-loop watcher does: a receive
// returning EAGAIN would be a system call the raw peers do not make. The
// NetlinkPoll round trip is raw netlink waiting the way the bus does, with
// poll() before every recv on both sides: the bus's own cost is the
// difference to it. A stream's receiver drains the socket. The fan-out receivers are the same plain
// draining sockets for every transport, so the comparison is the senders'.
//
// At the end a table gives, per path and size, the bus's time per iteration
// against each peer's: median ratio and spread over the repetitions
// (--benchmark_repetitions=5). For one core, pin the whole run (two cores:
// taskset -c 3,4):
//   taskset -c 3 bench_dms --benchmark_repetitions=5
// (the peer processes inherit the affinity). Runs in a private network
// namespace so endpoint ids meet no other process.
#include <benchmark/benchmark.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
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

// Small enough that a window of the largest messages fits a receive queue:
// the bus sends without waiting, where the raw senders block for room.
constexpr uint32_t kWindow = 16;
constexpr int kPeerRcvBuf = 1 << 20;  // asked for every receiving socket alike
constexpr uint32_t kParentId = 9100, kChildId = 9101;
constexpr uint32_t kMidPing = 100, kMidPong = 101, kMidData = 102, kMidAck = 103;
constexpr uint32_t kMidFan = 104;
constexpr int kFanout = 4;
constexpr uint32_t kSinkBase = 9200;  // ports of the fan-out receivers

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
bool g_child_streaming;  // the last message was stream data: more are queued

int child_sink(dms_handler *h, void *, uint32_t, uint32_t) {
    g_child_streaming = true;
    if (++g_child_count % kWindow == 0)
        dms_send(h, kMidAck, "", 0);
    return 0;
}

void bus_child() {
    dms_handler *h = dms_create_handler(kChildId);
    if (!h) _exit(1);
    dms_attach_event(h, kMidPing, child_echo);
    dms_attach_event(h, kMidData, child_sink);
    int fd = dms_get_sockfd(h);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPeerRcvBuf, sizeof kPeerRcvBuf);
    for (;;) {
        pollfd p{dms_get_sockfd(h), POLLIN, 0};
        if (poll(&p, 1, -1) != 1) continue;
        do {  // an echo waits for the next ping; a stream is drained
            g_child_streaming = false;
            dms_receive(h);
        } while (g_child_streaming);
    }
}

// poll() + one dms_receive() until the awaited messages are in.
void bus_wait(dms_handler *h, uint32_t want, int timeout_ms = 1000) {
    while (g_rx_count < want) {
        pollfd p{dms_get_sockfd(h), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;  // lost: the timing shows it
        dms_receive(h);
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
            bus_wait(h, 1, 20);  // a ping sent before they met is lost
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
// Waits until s is readable, as a loop-driven receiver does before each
// receive.
void wait_readable(int s) {
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, -1) != 1) {
    }
}

// A datagram starting with 'A' asks for an acknowledgement, 'E' for an echo.
void datagram_child(int s, int peer_port, bool polls) {
    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN + 64);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = uint32_t(peer_port);
    for (;;) {
        if (polls) wait_readable(s);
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
    bool polls = false;  // poll() before every recv, both sides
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
        child = spawn([c, this] { datagram_child(c, int(kParentId), polls); });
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
        child = spawn([c] { datagram_child(c, 0, false); });
        close(c);
        return true;
    }
    static int bind_nl(int proto, uint32_t port) {
        int fd = socket(AF_NETLINK, SOCK_DGRAM, proto);
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        a.nl_pid = port;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kPeerRcvBuf, sizeof kPeerRcvBuf);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
        return fd;
    }
    void send_one(const std::vector<uint8_t> &m) {
        if (netlink) sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        else send(s, m.data(), m.size(), 0);
    }
    void recv_one(std::vector<uint8_t> &buf) {
        if (polls) wait_readable(s);
        recv(s, buf.data(), buf.size(), 0);
    }
    ~DatagramPair() {
        child.stop();
        if (s >= 0) close(s);
    }
};

void open_pair(DatagramPair &p, bool netlink, benchmark::State &state) {
    if (!(netlink ? p.open_netlink() : p.open_unix())) state.SkipWithError("no sockets");
}

void round_trip(benchmark::State &state, bool netlink, bool polls = false) {
    DatagramPair p;
    p.polls = polls;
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

// ---------------------------------------------------------------- fan-out
// A receiver that drains one socket and acknowledges every kWindow messages
// of the data size with ack (to port ack_port on netlink, back on the
// socket pair otherwise). Datagrams of another size (a probe) are ignored.
void sink_child(int s, size_t data_size, const std::vector<uint8_t> &ack, uint32_t ack_port) {
    std::vector<uint8_t> buf(DMS_MAX_MSG_LEN + 64);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = ack_port;
    uint32_t count = 0;
    for (;;) {
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n != ssize_t(data_size) || ++count % kWindow) continue;
        if (ack_port) sendto(s, ack.data(), ack.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        else send(s, ack.data(), ack.size(), 0);
    }
}

// One bus message of mid from port src to dst in its netlink datagram.
std::vector<uint8_t> bus_datagram(uint32_t src, uint32_t dst, uint32_t mid, const uint32_t *payload,
                                  uint32_t n) {
    uint32_t len = DMS_MSG_LEN(n * 4);
    std::vector<uint8_t> d(16 + ((len + 3) & ~3u), 0);
    nlmsghdr nh{};
    nh.nlmsg_len = len;
    nh.nlmsg_pid = src;
    memcpy(d.data(), &nh, sizeof nh);
    dms_msg_build_header(d.data() + 16, src, dst, mid, n * 4);
    if (n) memcpy(d.data() + 16 + DMS_HDR_LEN, payload, n * 4);
    dms_msg_set_crc(d.data() + 16);
    return d;
}

int sink_socket(int proto, uint32_t port) { return DatagramPair::bind_nl(proto, port); }

int bus_protocol() {
    int proto = -1;
    int probe = g_network_module.network_init();
    socklen_t l = sizeof proto;
    getsockopt(probe, SOL_SOCKET, SO_PROTOCOL, &proto, &l);
    close(probe);
    return proto;
}

struct Sinks {
    std::vector<Child> children;
    std::vector<int> fds;  // the sender's ends (AF_UNIX) or nothing (netlink)
    // Netlink receivers at kSinkBase + i; on the bus they advertise mid
    // kMidFan to the sender and acknowledge with a bus message.
    bool open_netlink(size_t data_size, bool bus) {
        int proto = bus_protocol();
        for (int i = 0; i < kFanout; ++i) {
            uint32_t port = kSinkBase + uint32_t(i);
            int s = sink_socket(proto, port);
            if (s < 0) return false;
            std::vector<uint8_t> ack = bus ? bus_datagram(port, kParentId, kMidAck, nullptr, 0)
                                           : std::vector<uint8_t>(1, 'A');
            if (bus) {
                std::vector<uint8_t> ad = bus_datagram(port, kParentId, DMS_MID_ADVERTISE, &kMidFan, 1);
                sockaddr_nl to{};
                to.nl_family = AF_NETLINK;
                to.nl_pid = kParentId;
                sendto(s, ad.data(), ad.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
            children.push_back(spawn([=] { sink_child(s, data_size, ack, kParentId); }));
            close(s);
        }
        return true;
    }
    bool open_unix(size_t data_size) {
        for (int i = 0; i < kFanout; ++i) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return false;
            setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &kPeerRcvBuf, sizeof kPeerRcvBuf);
            children.push_back(spawn([=] { sink_child(sv[1], data_size, {'A'}, 0); }));
            close(sv[1]);
            fds.push_back(sv[0]);
        }
        return true;
    }
    ~Sinks() {
        for (Child &c : children) c.stop();
        for (int fd : fds) close(fd);
    }
};

void BM_FanOut_Bus(benchmark::State &state) {
    uint32_t len = uint32_t(state.range(0));
    dms_handler *h = dms_create_handler(kParentId);
    if (!h) return state.SkipWithError("no bus endpoint");
    dms_attach_event(h, kMidAck, parent_cb);
    {
        Sinks sinks;
        if (!sinks.open_netlink(16 + DMS_MSG_LEN(len), true)) {
            dms_destroy_handler(h);
            return state.SkipWithError("no sinks");
        }
        std::vector<uint8_t> msg(len, 0x5A);
        // Take the sinks' advertises; the empty messages that count the
        // reach have another size than the data, so the sinks ignore them.
        for (int i = 0; i < 100 && dms_send_count(h, kMidFan, nullptr, 0) != kFanout; ++i) {
            pollfd p{dms_get_sockfd(h), POLLIN, 0};
            if (poll(&p, 1, 10) == 1)
                while (dms_receive(h) != DMS_ERR_RECV) {
                }
        }
        if (dms_send_count(h, kMidFan, nullptr, 0) != kFanout) {
            dms_destroy_handler(h);
            return state.SkipWithError("sinks not discovered");
        }
        int64_t failed = 0;
        long before = g_allocs.load();
        for (auto _ : state) {
            g_rx_count = 0;
            for (uint32_t w = 0; w < kWindow; ++w)
                failed += dms_send(h, kMidFan, msg.data(), len) != 0;
            bus_wait(h, kFanout);
        }
        report_allocs(state, before, state.iterations() * kWindow);
        state.counters["send_failures"] = double(failed);
        state.SetItemsProcessed(state.iterations() * kWindow * kFanout);
    }
    dms_destroy_handler(h);
}

void BM_FanOut_Netlink(benchmark::State &state) {
    size_t size = 16 + DMS_MSG_LEN(size_t(state.range(0)));  // the bus's datagram
    int s = sink_socket(bus_protocol(), kParentId);
    Sinks sinks;
    if (s < 0 || !sinks.open_netlink(size, false)) {
        if (s >= 0) close(s);
        return state.SkipWithError("no sockets");
    }
    std::vector<uint8_t> msg(size, 0x5A), buf(64);
    sockaddr_nl to[kFanout] = {};
    for (int i = 0; i < kFanout; ++i) {
        to[i].nl_family = AF_NETLINK;
        to[i].nl_pid = kSinkBase + uint32_t(i);
    }
    for (auto _ : state) {
        for (uint32_t w = 0; w < kWindow; ++w)
            for (sockaddr_nl &a : to)
                sendto(s, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        for (int i = 0; i < kFanout; ++i) recv(s, buf.data(), buf.size(), 0);
    }
    state.SetItemsProcessed(state.iterations() * kWindow * kFanout);
    close(s);
}

void BM_FanOut_Unix(benchmark::State &state) {
    size_t size = 16 + DMS_MSG_LEN(size_t(state.range(0)));
    Sinks sinks;
    if (!sinks.open_unix(size)) return state.SkipWithError("no sockets");
    std::vector<uint8_t> msg(size, 0x5A), buf(64);
    for (auto _ : state) {
        for (uint32_t w = 0; w < kWindow; ++w)
            for (int fd : sinks.fds) send(fd, msg.data(), msg.size(), 0);
        for (int fd : sinks.fds) recv(fd, buf.data(), buf.size(), 0);
    }
    state.SetItemsProcessed(state.iterations() * kWindow * kFanout);
}

// ------------------------------------------------------- sealing, checking
void BM_Seal(benchmark::State &state) {
    std::vector<uint8_t> m(DMS_MAX_MSG_LEN, 0x5A);
    dms_msg_build_header(m.data(), 1, 2, kMidData, uint32_t(state.range(0)));
    for (auto _ : state) {
        dms_msg_set_crc(m.data());
        benchmark::DoNotOptimize(m.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(DMS_MSG_LEN(state.range(0))));
}

void BM_Check(benchmark::State &state) {
    std::vector<uint8_t> m(DMS_MAX_MSG_LEN, 0x5A);
    dms_msg_build_header(m.data(), 1, 2, kMidData, uint32_t(state.range(0)));
    dms_msg_set_crc(m.data());
    uint32_t len = uint32_t(DMS_MSG_LEN(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(dms_msg_sanity_check(m.data(), len));
    state.SetBytesProcessed(state.iterations() * int64_t(len));
}

void BM_RoundTrip_Netlink(benchmark::State &s) { round_trip(s, true); }
void BM_RoundTrip_NetlinkPoll(benchmark::State &s) { round_trip(s, true, true); }
void BM_RoundTrip_Unix(benchmark::State &s) { round_trip(s, false); }
void BM_OneWay_Netlink(benchmark::State &s) { one_way(s, true); }
void BM_OneWay_Unix(benchmark::State &s) { one_way(s, false); }

}  // namespace

BENCHMARK(BM_RoundTrip_Bus)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_RoundTrip_Netlink)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_RoundTrip_NetlinkPoll)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_RoundTrip_Unix)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_OneWay_Bus)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_OneWay_Netlink)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_OneWay_Unix)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_FanOut_Bus)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_FanOut_Netlink)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_FanOut_Unix)->Arg(64)->Arg(8192)->UseRealTime();
BENCHMARK(BM_Seal)->Arg(64)->Arg(8192);
BENCHMARK(BM_Check)->Arg(64)->Arg(8192);

namespace {

// Keeps every repetition's time per iteration and, after the console
// report, prints the bus against each peer: median ratio, min and max of the
// ratios of the repetitions taken pairwise.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\n| path | peer | bus/peer median | min | max | repetitions |\n|---|---|---|---|---|---|\n");
        for (auto &[name, bus] : times_) {
            size_t at = name.find("_Bus/");
            if (at == std::string::npos) continue;
            for (const char *peer : {"_Netlink/", "_NetlinkPoll/", "_Unix/"}) {
                std::string other = name.substr(0, at) + peer + name.substr(at + 5);
                auto it = times_.find(other);
                if (it == times_.end()) continue;
                std::vector<double> r;
                for (size_t i = 0; i < std::min(bus.size(), it->second.size()); ++i)
                    r.push_back(bus[i] / it->second[i]);
                if (r.empty()) continue;
                std::sort(r.begin(), r.end());
                printf("| %s | %s | %.2f | %.2f | %.2f | %zu |\n", name.c_str(), peer + 1,
                       r[r.size() / 2], r.front(), r.back(), r.size());
            }
        }
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
    if (!testsupport::enter_private_netns(nullptr, 0)) {
        fprintf(stderr, "bench_dms: no private network namespace\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// bench_loop_scale: what the event loop and the connection manager cost as
// the number of timers and connections grows. Each curve is one benchmark
// with a row per size; the ratio of its largest to its smallest size is
// what the table shows (flat is the aim). Figures are reported, never
// asserted.
//
//  - BM_TimerAddDelete/N: one inet_add_high_precision_timer and its
//    inet_del_timer on the loop thread (no wake-up datagram), with N other
//    timers registered.
//  - BM_IdleConnectionTick/N: CPU time of the loop thread per supervision
//    tick of N idle plain connections (1 s ticks). Counters: loop passes per
//    tick, and the CPU per tick left after taking off one select over the N
//    sockets per pass (the CPU time of a select that sleeps until its
//    timeout, as the loop's does, measured here on the same sockets).
//  - BM_RoundTrip/N: one 64-byte message to an echo peer and back through
//    one of N open connections (tcp_send_data from this thread, on_readable
//    and tcp_recv_data on the loop).
//  - BM_RawSelectRoundTrip/N: the same round trip done by hand over N raw
//    sockets with one select over all of them per message: what the
//    select itself costs at that size, the peer of BM_RoundTrip.
//  - BM_SelectScan/N: select over N idle sockets, the part of a pass that
//    grows with the watchers by design.
//
// Connections go to an epoll echo peer in a child process, inside a private
// network namespace made first: nothing leaves it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "basalt.h"
#include "netns.h"
#include "loop_thread.h"
#include "on_loop.h"
#include "tether.h"

namespace {

const char kPeerAddr[] = "10.20.0.1";
constexpr int kPeerPort = 7400;
constexpr int kPairsPerBatch = 1000;
constexpr uint64_t kNeverMs = 1000ull * 1000 * 1000;  // a timer that never falls due
constexpr int kIdleWindowMs = 2000;

clockid_t g_loop_clock;
pid_t g_peer = -1;

double loop_cpu_ns() { return benchloop::cpu_ns(g_loop_clock); }

using testsupport::run_on_loop;

void nothing(void *) {}

// One select for readability over fds, as the loop builds it.
int select_read(const std::vector<int> &fds, fd_set *r, struct timeval tv) {
    FD_ZERO(r);
    int max_fd = -1;
    for (int fd : fds) max_fd = sock_fd_add(fd, max_fd, r);
    return select(max_fd + 1, r, nullptr, nullptr, &tv);
}

void BM_TimerAddDelete(benchmark::State &state) {
    std::vector<int> others;
    run_on_loop([&] {
        for (int i = 0; i < state.range(0); ++i)
            others.push_back(inet_add_high_precision_timer(nothing, nullptr, kNeverMs, INET_TIMER_PERIODIC));
    });
    for (auto _ : state) {
        double ns = 0;
        run_on_loop([&] {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kPairsPerBatch; ++i)
                inet_del_timer(inet_add_high_precision_timer(nothing, nullptr, kNeverMs, INET_TIMER_ONESHOT));
            ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        });
        state.SetIterationTime(ns / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kPairsPerBatch);
    run_on_loop([&] {
        for (int id : others) inet_del_timer(id);
    });
}
BENCHMARK(BM_TimerAddDelete)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();

// ------------------------------------------------------------ connections

std::atomic<int> g_connected{0}, g_failed{0};
std::atomic<bool> g_echoed{false};
char g_echo_buf[64];

void conn_up(tcp_connection *) { g_connected++; }
void conn_failed(tcp_connection *) { g_failed++; }
void conn_readable(tcp_connection *c) {
    if (tcp_recv_data(c, g_echo_buf, sizeof g_echo_buf) > 0)
        g_echoed.store(true, std::memory_order_release);
}

struct Connections {
    std::vector<tcp_connection *> all;
    bool open(int n) {
        g_connected = 0;
        g_failed = 0;
        for (int i = 0; i < n; ++i) {
            tcp_connection *c = tcp_connection_new(kPeerAddr, kPeerPort, 0, nullptr, conn_up,
                                                   conn_readable, conn_failed, nullptr);
            if (!c || tcp_connection_start(c) != 0)
                return false;
            all.push_back(c);
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (g_connected.load() + g_failed.load() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Every record on its 1 s tick before anything is measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        return g_connected.load() == n && g_failed.load() == 0;
    }
    ~Connections() {
        for (tcp_connection *c : all) tcp_connection_free(c);
    }
};

// CPU time of one select over the connections' sockets that sleeps until
// its timeout, in ns.
double sleeping_select_ns(const std::vector<tcp_connection *> &conns) {
    constexpr int kRounds = 200;
    inet_lock();  // the sockets stay open meanwhile
    std::vector<int> fds;
    for (tcp_connection *c : conns) fds.push_back(c->sock);
    inet_unlock();
    struct timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (int i = 0; i < kRounds; ++i) {
        fd_set r;
        benchmark::DoNotOptimize(select_read(fds, &r, {0, 200}));
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    return ((t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec)) / kRounds;
}

// Loop passes, counted by a prepare hook (called once per pass).
std::atomic<long> g_passes{0};
int count_pass(int max_fd, fd_set *, fd_set *) {
    g_passes.fetch_add(1, std::memory_order_relaxed);
    return max_fd;
}

void BM_IdleConnectionTick(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    Connections conns;
    if (!conns.open(n)) {
        state.SkipWithError("connections failed");
        return;
    }
    int counter[2];
    socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, counter);
    int watch = inet_add_socket(counter[0], [](int) {}, count_pass, nullptr);
    double select_ns = sleeping_select_ns(conns.all);
    for (auto _ : state) {
        long p0 = g_passes.load();
        double c0 = loop_cpu_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleWindowMs));
        double c1 = loop_cpu_ns();
        long p1 = g_passes.load();
        double ticks = n * (kIdleWindowMs / 1000.0);
        state.SetIterationTime((c1 - c0) / ticks / 1e9);
        // Each pass costs one select over every socket: how many ticks
        // shared a pass tells how much of the figure is that select.
        double passes = static_cast<double>(p1 - p0);
        state.counters["passes_per_tick"] = passes / ticks;
        state.counters["select_ns"] = select_ns;
        state.counters["beyond_select_ns_per_tick"] = (c1 - c0 - passes * select_ns) / ticks;
    }
    inet_del_socket(watch);
    close(counter[0]);
    close(counter[1]);
}
BENCHMARK(BM_IdleConnectionTick)->Arg(16)->Arg(128)->Arg(512)->Iterations(1)->UseManualTime();

void BM_RoundTrip(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    Connections conns;
    if (!conns.open(n)) {
        state.SkipWithError("connections failed");
        return;
    }
    tcp_connection *c = conns.all[n / 2];
    char msg[64] = "pan 30 tilt -5";
    for (auto _ : state) {
        g_echoed.store(false, std::memory_order_relaxed);
        if (tcp_send_data(c, msg, sizeof msg) != static_cast<int>(sizeof msg)) {
            state.SkipWithError("send failed");
            break;
        }
        while (!g_echoed.load(std::memory_order_acquire)) {
        }
    }
}
BENCHMARK(BM_RoundTrip)->Arg(16)->Arg(128)->Arg(512)->MinTime(1.0);

int dial_peer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPeerPort);
    inet_pton(AF_INET, kPeerAddr, &sa.sin_addr);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

void BM_RawSelectRoundTrip(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = dial_peer();
        if (fd < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        fds.push_back(fd);
    }
    int one = fds.size() == static_cast<size_t>(n) ? fds[n / 2] : -1;
    char msg[64] = "pan 30 tilt -5", buf[64];
    for (auto _ : state) {
        if (one < 0 || send(one, msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg))
            break;
        for (bool got = false; !got;) {
            fd_set r;
            if (select_read(fds, &r, {1, 0}) > 0 && FD_ISSET(one, &r))
                got = recv(one, buf, sizeof buf, 0) > 0;
        }
    }
    for (int fd : fds) close(fd);
}
BENCHMARK(BM_RawSelectRoundTrip)->Arg(16)->Arg(128)->Arg(512)->MinTime(1.0);

void BM_SelectScan(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    std::vector<int> watched, peers;
    for (int i = 0; i < n; ++i) {
        int p[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, p);
        watched.push_back(p[0]);
        peers.push_back(p[1]);
    }
    for (auto _ : state) {
        fd_set r;
        benchmark::DoNotOptimize(select_read(watched, &r, {0, 0}));
    }
    for (int fd : watched) close(fd);
    for (int fd : peers) close(fd);
}
BENCHMARK(BM_SelectScan)->Arg(16)->Arg(128)->Arg(512);

// The echo peer: accepts everything and sends back what each connection
// sends, through epoll so that its own cost does not grow with them.
[[noreturn]] void run_peer(int listen_fd) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    struct epoll_event got[64];
    char buf[4096];
    for (;;) {
        int k = epoll_wait(ep, got, 64, -1);
        for (int i = 0; i < k; ++i) {
            int fd = got[i].data.fd;
            if (fd == listen_fd) {
                int c;
                while ((c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    ev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                }
                continue;
            }
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r > 0) {
                (void)!send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
            } else if (r == 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}

bool start_peer() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPeerPort);
    inet_pton(AF_INET, kPeerAddr, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 1024) != 0)
        return false;
    g_peer = fork();
    if (g_peer == 0)
        run_peer(fd);
    close(fd);
    return g_peer > 0;
}

int no_servers(uint32_t *a, uint32_t *b, uint32_t *c) {
    *a = *b = *c = 0;
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *addrs[] = {kPeerAddr};
    if (!testsupport::enter_private_netns(addrs, 1)) {
        fprintf(stderr, "cannot isolate the network; refusing to run\n");
        return 2;
    }
    if (!start_peer()) {
        fprintf(stderr, "echo peer did not start\n");
        return 1;
    }
    g_loop_clock = benchloop::start_loop_thread();
    dns_list_init();
    register_get_dns_server_handle(no_servers);
    tcp_connection_list_init();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    kill(g_peer, SIGKILL);
    waitpid(g_peer, nullptr, 0);
    fflush(stdout);
    _exit(0);  // the loop thread never returns
}

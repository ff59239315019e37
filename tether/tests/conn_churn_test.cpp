// Churn of the loop and the connection manager for SOAK_SECONDS (default
// 15; make soak runs longer): two threads add and delete timers and socket
// watchers without pause while waves of plain TCP connections (to an echo
// server) and TLS connections (to openssl s_server -rev, and a hundred at
// once to the library's own server sessions, which answer the same way) are
// opened, used and freed concurrently. A watchdog timer on the loop must never stall
// for more than 2 s; every connection must connect and get its echo; the
// process's descriptors and resident memory must not grow after warm-up.
// Meant for the tsan lane as much as the others.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>

#include "conn_fixture.h"
#include "dns_responder.h"
#include "proc_usage.h"
#include "qemu_user.h"
#include "tls_support.h"

using namespace conntest;

namespace {

const char kServerAddr[] = "10.20.0.9";
const char kDnsAddr[] = "10.20.0.54";
const char kHost[] = "camera.test";
constexpr int kPlainWave = 160;
constexpr int kTlsWave = 4;  // one per server: s_server serves one at a time
constexpr int kTlsServers = kTlsWave;
constexpr int kManyTlsWave = 100;  // at once, to the library's server sessions
constexpr int kStallMs = 2000;

int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

int64_t now_ms() { return ozmo_get_us() / 1000; }

using testsupport::count_fds;
using testsupport::heap_in_use_kb;
using testsupport::rss_kb;

// Plain echo server on its own thread.
class Echo {
public:
    Echo() : srv_(kServerAddr) {
        fcntl(srv_.fd, F_SETFL, O_NONBLOCK);
        pipe2(stop_, O_CLOEXEC);
        th_ = std::thread([this] { run(); });
    }
    ~Echo() {
        (void)!write(stop_[1], "x", 1);
        th_.join();
        for (int fd : conns_) close(fd);
        close(stop_[0]);
        close(stop_[1]);
    }
    uint16_t port() const { return srv_.port; }

private:
    void run() {
        for (;;) {
            std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {srv_.fd, POLLIN, 0}};
            for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
            poll(fds.data(), fds.size(), 100);
            if (fds[0].revents)
                return;
            if (fds[1].revents) {
                int fd;
                while ((fd = accept4(srv_.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) conns_.push_back(fd);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents)
                    continue;
                char buf[256];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (void)!write(fds[i].fd, buf, size_t(n));
                } else {
                    close(fds[i].fd);
                    conns_.erase(std::find(conns_.begin(), conns_.end(), fds[i].fd));
                }
            }
        }
    }
    Listener srv_;
    int stop_[2];
    std::vector<int> conns_;
    std::thread th_;
};

// The library's server sessions (setSSLAccept) on threads of their own, one
// per connection, so that any number shake hands at once (s_server serves
// one at a time) while the loop serves only the clients; each answers every
// line reversed, as s_server -rev does, until the client closes.
class RevServer {
public:
    RevServer() : srv_(kServerAddr) {
        fcntl(srv_.fd, F_SETFL, O_NONBLOCK);
        ok_ = pipe2(stop_pipe_, O_CLOEXEC) == 0;
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~RevServer() {
        stop_ = true;
        (void)!write(stop_pipe_[1], "x", 1);
        acceptor_.join();
        settle(0);
        close(stop_pipe_[0]);
        close(stop_pipe_[1]);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return srv_.port; }
    // Waits (bounded) until every connection's thread has ended, and joins
    // them; false when some are still serving.
    bool settle(int timeout_ms = 20000) {
        bool idle = wait_for([this] { return live_.load() == 0; }, timeout_ms);
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> g(m_);
            done.swap(threads_);
        }
        for (auto &t : done) t.join();
        return idle;
    }

private:
    void accept_all() {
        while (!stop_) {
            pollfd p[2] = {{stop_pipe_[0], POLLIN, 0}, {srv_.fd, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0 || p[0].revents)
                continue;
            int fd;
            while ((fd = accept4(srv_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                live_++;
                std::lock_guard<std::mutex> g(m_);
                threads_.emplace_back([this, fd] { serve(fd); });
            }
        }
    }
    // Waits up to 100 ms for fd to become readable.
    static void await(int fd) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    void serve(int fd) {
        SSLSession *ssl = setSSLAccept(fd, tls_test::certs().server_key.c_str(),
                                       tls_test::certs().server_pem.c_str());
        int64_t give_up = now_ms() + 20000;
        int r = 0;
        while (ssl && !stop_ && now_ms() < give_up && (r = SSLAccept(ssl)) != 1) {
            if (SSLGetLastError(ssl) != SSL_ERR_WANT_READ)
                break;
            await(fd);
        }
        char buf[256];
        while (ssl && r == 1 && !stop_) {
            int n = SSLRead(ssl, buf, sizeof buf);
            if (n <= 0) {
                if (SSLGetError(ssl, n) != SSL_ERROR_WANT_READ_CODE)
                    break;  // closed
                await(fd);  // nothing yet: the client sends once its wave is up
                continue;
            }
            int end = buf[n - 1] == '\n' ? n - 1 : n;
            std::reverse(buf, buf + end);
            if (sslSendData(ssl, buf, n, 100) != n)
                break;
        }
        if (ssl)
            SSLShutdown(ssl);
        freeSrvSSL(ssl);
        close(fd);
        live_--;
    }
    Listener srv_;
    bool ok_ = false;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<int> live_{0};
    std::mutex m_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

struct Conn {
    Events ev;
    tcp_connection *c = nullptr;
    std::string got;
};

// Opens n connections at once, sends each a line, waits for every echo,
// frees them. The number that completed.
int wave(int n, uint16_t port0, int ports, bool tls) {
    std::vector<std::unique_ptr<Conn>> cs;
    for (int i = 0; i < n; ++i) {
        auto k = std::make_unique<Conn>();
        uint16_t port = uint16_t(port0 + i % ports);
        k->c = tls ? tcp_connection_new(kHost, port, 1, tls_test::certs().ca_pem.c_str(), ev_connected,
                                        ev_readable, ev_error, &k->ev)
                   : tcp_connection_new(kServerAddr, port, 0, nullptr, ev_connected, ev_readable, ev_error,
                                        &k->ev);
        if (!k->c || tcp_connection_start(k->c) != 0)
            ADD_FAILURE() << "connection " << i << " not started";
        cs.push_back(std::move(k));
    }
    const std::string line = "frame\n", back = tls ? "emarf\n" : line;
    int done = 0;
    for (auto &k : cs) {
        if (!k->c)
            continue;
        if (!wait_for([&] { return k->ev.connected.load() || k->ev.errors.load(); }, 20000) ||
            k->ev.errors.load()) {
            ADD_FAILURE() << (tls ? "TLS" : "plain") << " connection failed: " << k->ev.err_code.load();
            continue;
        }
        tcp_send_data(k->c, line.data(), int(line.size()));
    }
    for (auto &k : cs) {
        if (!k->c || !k->ev.connected.load())
            continue;
        bool echoed = wait_for(
            [&] {
                char buf[64];
                int r = tcp_recv_data(k->c, buf, sizeof buf);
                if (r > 0)
                    k->got.append(buf, size_t(r));
                return k->got.find(back) != std::string::npos;
            },
            20000);
        EXPECT_TRUE(echoed) << (tls ? "TLS" : "plain") << " echo: '" << k->got << "'";
        done += echoed;
    }
    for (auto &k : cs) tcp_connection_free(k->c);
    return done;
}

std::atomic<int64_t> g_beat{0};
std::atomic<bool> g_stop{false};

TEST(ConnChurn, LoopAndConnectionsUnderChurn) {
    ASSERT_TRUE(testsupport::add_loopback_addr(kServerAddr));
    ASSERT_TRUE(testsupport::add_loopback_addr(kDnsAddr));
    init_world();
    testsupport::DnsResponder dns;
    ASSERT_TRUE(dns.start({kDnsAddr, "114.114.114.114", "8.8.8.8"}));
    testsupport::DnsReply ok;
    ok.addrs = {kServerAddr};
    dns.script("", kHost, {ok});
    g_dns_server = inet_addr(kDnsAddr);

    Echo echo;
    const uint16_t tls_port0 = 25800;
    std::vector<std::unique_ptr<tls_test::Child>> servers;
    for (int i = 0; i < kTlsServers; ++i) {
        auto s = std::make_unique<tls_test::Child>();
        ASSERT_TRUE(s->start({"openssl", "s_server", "-quiet", "-rev", "-accept",
                              std::string(kServerAddr) + ":" + std::to_string(tls_port0 + i), "-cert",
                              tls_test::certs().server_pem, "-key", tls_test::certs().server_key, "-tls1_2",
                              "-cipher", "AES256-SHA256"}));
        servers.push_back(std::move(s));
    }
    usleep(300000);  // s_server binds after reading its files
    RevServer rev;
    ASSERT_TRUE(rev.ok());

    // Watchdog: a 50 ms periodic timer on the loop, checked by a thread.
    g_beat = now_ms();
    int beat_id = inet_add_high_precision_timer([](void *) { g_beat = now_ms(); }, nullptr, 50,
                                                INET_TIMER_PERIODIC);
    ASSERT_GE(beat_id, 0);
    std::atomic<int64_t> worst_stall{0};
    std::thread watchdog([&] {
        while (!g_stop) {
            worst_stall = std::max<int64_t>(worst_stall, now_ms() - g_beat);
            usleep(20000);
        }
    });
    std::atomic<long> churn_ops{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t) {
        churners.emplace_back([&] {
            int sp[2];
            socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp);
            while (!g_stop) {
                int tid = inet_add_high_precision_timer([](void *) {}, nullptr, 1 + churn_ops % 5,
                                                        INET_TIMER_ONESHOT);
                int sid = inet_add_socket(sp[0], [](int) {}, nullptr, nullptr);
                if (tid >= 0)
                    inet_del_timer(tid);
                if (sid >= 0)
                    inet_del_socket(sid);
                churn_ops += 2;
                if (churn_ops % 256 == 0)
                    usleep(100);
            }
            close(sp[0]);
            close(sp[1]);
        });
    }

    const int seconds = env_int("SOAK_SECONDS", 15);
    int64_t end = now_ms() + int64_t(seconds) * 1000;
    // Not under qemu-user: there a hundred handshakes at once hold the loop
    // thread (which serves the clients' side of all of them) for seconds,
    // and the emulator's own memory grows with each new server thread, which
    // the resident-memory check below would count. The native lanes run it.
    const int many = testsupport::under_qemu_user() ? 0 : kManyTlsWave;
    long plain = 0, tls = 0, many_tls = 0, fds_warm = 0, rss_warm = 0, heap_warm = 0;
    for (int round = 0; now_ms() < end && !HasFailure(); ++round) {
        plain += wave(kPlainWave, echo.port(), 1, false);
        tls += wave(kTlsWave, tls_port0, kTlsServers, true);
        if (many)
            many_tls += wave(many, rev.port(), 1, true);
        EXPECT_TRUE(rev.settle()) << "the server's side of a wave did not end";
        dns.clear_log();  // the responder's record of queries is the test's memory, not the library's
        for (auto &s : servers) s->discard_output();
        if (round == 1) {
            fds_warm = count_fds();
            rss_warm = rss_kb();
            heap_warm = heap_in_use_kb();
        }
    }
    g_stop = true;
    for (auto &t : churners) t.join();
    watchdog.join();
    inet_del_timer(beat_id);
    long fds_end = count_fds(), rss_end = rss_kb(), heap_end = heap_in_use_kb();
    printf("churn: %d s: %ld plain and %ld TLS connections (%d at once to the library's server sessions), %ld loop "
           "operations, worst stall %lld ms, fds %ld -> %ld, rss %ld -> %ld KiB, heap in use %ld -> %ld KiB\n",
           seconds, plain, tls + many_tls, many, churn_ops.load(), (long long)worst_stall.load(),
           fds_warm, fds_end, rss_warm, rss_end, heap_warm, heap_end);
    EXPECT_LT(worst_stall.load(), kStallMs) << "the loop stalled";
    EXPECT_GT(plain, 0);
    EXPECT_GT(tls, 0);
    EXPECT_TRUE(many == 0 || many_tls > 0);
    if (fds_warm) {
        EXPECT_LE(fds_end, fds_warm);
// Not under the sanitizers: ASan's quarantine holds freed memory (its leak
// check runs at exit instead), and ThreadSanitizer's shadow and metadata
// grow with every address the heap has used (measured: +6.5 MB over 120 s
// of churn, with no leak under ASan). Where the C library says what the
// heap holds, that is what must not grow: resident memory also counts the
// arenas glibc adds while threads contend for the heap (on two CPUs, 2-5 MB
// more after the warm-up round while the heap in use grew by about 1 MB).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        if (heap_warm >= 0)
            EXPECT_LE(heap_end, heap_warm + 4096);
        else
            EXPECT_LE(rss_end, rss_warm + 4096);
#endif
    }
}

}  // namespace

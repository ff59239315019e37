// TLS through the connection manager: host names resolved by the resolver
// against a scripted name server, openssl s_server as the peer, all inside a
// private network namespace.
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>

#include "conn_fixture.h"
#include "dns_responder.h"
#include "tls_support.h"

using namespace conntest;
using tls_test::certs;
using tls_test::Child;

namespace {

const char kServerAddr[] = "10.20.0.1";
const char kDnsAddr[] = "10.20.0.53";
const char kHost[] = "camera.test";  // the name in the test certificates
const char kNoCheck[] = "SSL_CERT_NO_CHECK_SERVER";

int g_port = 25400;

struct SServer {
    Child peer;
    int port = ++g_port;
    bool start(const std::string &pem, const std::string &key, int connections = 1) {
        if (!peer.start({"openssl", "s_server", "-brief", "-accept",
                         std::string(kServerAddr) + ":" + std::to_string(port), "-cert", pem,
                         "-key", key, "-tls1_2", "-cipher", "AES256-SHA256", "-naccept",
                         std::to_string(connections)}))
            return false;
        return wait_for([&] { return tls_test::listening(port); });
    }
};

class ConnTls : public ::testing::Test {
protected:
    static testsupport::DnsResponder *dns;
    static void SetUpTestSuite() {
        ASSERT_TRUE(testsupport::add_loopback_addr(kServerAddr));
        ASSERT_TRUE(testsupport::add_loopback_addr(kDnsAddr));
        init_world();
        dns = new testsupport::DnsResponder;
        // The resolver also asks the two built-in servers (on lo here).
        ASSERT_TRUE(dns->start({kDnsAddr, "114.114.114.114", "8.8.8.8"}));
        testsupport::DnsReply ok;
        ok.addrs = {kServerAddr};
        dns->script("", kHost, {ok});
        testsupport::DnsReply nx;
        nx.rcode = 3;
        dns->script("", "missing.test", {nx});
        // Resolves to the same server, whose certificate names camera.test.
        dns->script("", "other.test", {ok});
        g_dns_server = inet_addr(kDnsAddr);
    }
    static void TearDownTestSuite() {
        delete dns;
        dns = nullptr;
    }
    tcp_connection *make(Events *ev, int port, const std::string &ca,
                         const char *host = kHost) {
        return tcp_connection_new(host, static_cast<uint32_t>(port), 1, ca.c_str(), ev_connected,
                                  ev_readable, ev_error, ev);
    }
};
testsupport::DnsResponder *ConnTls::dns = nullptr;

TEST_F(ConnTls, VerifiedServerByNameCarriesData) {
    SServer srv;
    ASSERT_TRUE(srv.start(certs().server_pem, certs().server_key));
    Events ev;
    tcp_connection *c = make(&ev, srv.port, certs().ca_pem);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }))
        << srv.peer.seen;
    ASSERT_EQ(ev.errors.load(), 0) << ev.err_code.load() << " ssl_err " << c->ssl_err;
    EXPECT_EQ(ev.state_at_connect.load(), 5);

    const std::string up = "frame metadata\n";
    ASSERT_EQ(tcp_send_data(c, up.data(), static_cast<int>(up.size())), static_cast<int>(up.size()));
    EXPECT_TRUE(srv.peer.wait_for(up)) << srv.peer.seen;
    srv.peer.send("ack\n");
    ASSERT_TRUE(wait_for([&] { return ev.readable.load() >= 1; }));
    std::string got;
    ASSERT_TRUE(wait_for([&] {
        char buf[64];
        int n = tcp_recv_data(c, buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
        return got.find("ack\n") != std::string::npos;
    }));
    tcp_connection_free(c);  // close_notify: s_server's connection ends
    EXPECT_EQ(srv.peer.finish(), 0) << srv.peer.seen;
}

// A restart on a live TLS connection ends its session and socket first, then
// handshakes anew (ASan's leak check sees the first session freed).
TEST_F(ConnTls, RestartEndsTheSessionAndHandshakesAgain) {
    SServer srv;
    ASSERT_TRUE(srv.start(certs().server_pem, certs().server_key, 2));
    Events ev;
    tcp_connection *c = make(&ev, srv.port, certs().ca_pem);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }));
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 2 || ev.errors.load(); }))
        << srv.peer.seen;
    EXPECT_EQ(ev.errors.load(), 0) << ev.err_code.load() << " ssl_err " << c->ssl_err;
    const std::string up = "after restart\n";
    ASSERT_EQ(tcp_send_data(c, up.data(), static_cast<int>(up.size())), static_cast<int>(up.size()));
    EXPECT_TRUE(srv.peer.wait_for(up)) << srv.peer.seen;
    tcp_connection_free(c);
    EXPECT_EQ(srv.peer.finish(), 0) << srv.peer.seen;
}

TEST_F(ConnTls, NoServerCheckAcceptsASelfSignedServer) {
    SServer srv;
    ASSERT_TRUE(srv.start(certs().self_pem, certs().self_key));
    Events ev;
    tcp_connection *c = make(&ev, srv.port, kNoCheck);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }));
    EXPECT_EQ(ev.errors.load(), 0) << ev.err_code.load();
    tcp_connection_free(c);
}

TEST_F(ConnTls, HandshakeAndSetupFailures) {
    struct Case {
        const char *name;
        std::string ca;
        int err;
    } cases[] = {
        {"CA that did not sign the server", certs().other_ca_pem, 1303},
        {"missing CA file", certs().dir + "/no-such-ca.pem", 1300},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SServer srv;
        ASSERT_TRUE(srv.start(certs().server_pem, certs().server_key));
        Events ev;
        tcp_connection *c = make(&ev, srv.port, k.ca);
        int ssl_err = 0;
        tcp_connection_update_callback(c, ev_connected, ev_readable, [](tcp_connection *r) {
            *static_cast<int *>(static_cast<Events *>(r->user_data)->ssl_err_out) = r->ssl_err;
            ev_error(r);
        }, &ev);
        ev.ssl_err_out = &ssl_err;
        ASSERT_EQ(tcp_connection_start(c), 0);
        ASSERT_TRUE(wait_for([&] { return ev.errors.load() == 1; }));
        EXPECT_EQ(ev.err_code.load(), k.err);
        if (k.err == 1303) {
            EXPECT_LT(ssl_err, 0) << "the engine's code is kept";
        }
        EXPECT_EQ(ev.connected.load(), 0);
        tcp_connection_free(c);
    }
}

// The checks that only the full path (resolver, handshake, verification)
// shows: the name asked for against the certificate, and the dates with and
// without the skip-date switch.
TEST_F(ConnTls, NameAndDateChecks) {
    struct Case {
        const char *name;
        const char *host;
        std::string pem;
        bool skip_date;
        int err;  // 0: connects
    } cases[] = {
        {"certificate for another name", "other.test", certs().server_pem, false, 1303},
        {"expired certificate", kHost, certs().expired_pem, false, 1303},
        {"expired certificate, dates skipped", kHost, certs().expired_pem, true, 0},
        {"not yet valid, dates skipped", kHost, certs().future_pem, true, 0},
        {"other name, dates skipped", "other.test", certs().server_pem, true, 1303},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        SServer srv;
        ASSERT_TRUE(srv.start(k.pem, certs().server_key));
        Events ev;
        tcp_connection *c = make(&ev, srv.port, certs().ca_pem, k.host);
        ASSERT_NE(c, nullptr);
        if (k.skip_date)
            tcp_connection_ssl_skip_date_check(c);
        ASSERT_EQ(tcp_connection_start(c), 0);
        ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }));
        if (k.err) {
            EXPECT_EQ(ev.err_code.load(), k.err);
            EXPECT_LT(c->ssl_err, 0) << "the engine's code is kept";
            EXPECT_EQ(ev.connected.load(), 0);
        } else {
            EXPECT_EQ(ev.errors.load(), 0) << ev.err_code.load() << " ssl_err " << c->ssl_err;
        }
        tcp_connection_free(c);
    }
}

TEST_F(ConnTls, ClientDroppingTcpDuringTheHandshakeGives1301) {
    Listener silent(kServerAddr);  // accepts, never answers the ClientHello
    Events ev;
    tcp_connection *c = make(&ev, silent.port, certs().ca_pem);
    ASSERT_EQ(tcp_connection_start(c), 0);
    int peer = silent.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for([&] {
        inet_lock();
        bool handshaking = c->state == 4;
        inet_unlock();
        return handshaking;
    }));
    // Our side's FIN leaves ESTABLISHED without making the socket readable.
    inet_lock();
    shutdown(c->sock, SHUT_WR);
    inet_unlock();
    ASSERT_TRUE(wait_for([&] { return ev.errors.load() == 1; }));
    EXPECT_EQ(ev.err_code.load(), 1301);
    tcp_connection_free(c);
    close(peer);
}

TEST_F(ConnTls, ResolverFailuresArePassedOnUnchanged) {
    Events nx;
    tcp_connection *c = make(&nx, 443, certs().ca_pem, "missing.test");
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return nx.errors.load() == 1; }));
    EXPECT_EQ(nx.err_code.load(), 1004);  // every server answered NXDOMAIN
    tcp_connection_free(c);

    g_dns_server = 0;  // the handler now supplies no server
    Events none;
    c = make(&none, 443, certs().ca_pem);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return none.errors.load() == 1; }));
    EXPECT_EQ(none.err_code.load(), 1001);
    tcp_connection_free(c);
    g_dns_server = inet_addr(kDnsAddr);
}

// Our own TLS server on one connection: handshake, the whole tail, then the
// TCP close without close_notify.
void serve_tail_and_close(Listener *srv) {
    int fd = srv->accept_one();
    ASSERT_GE(fd, 0);
    SSLSession *s = setSSLAccept(fd, certs().server_key.c_str(), certs().server_pem.c_str());
    ASSERT_NE(s, nullptr);
    auto step = [&](int ret) {
        int e = SSLGetLastError(s);
        if (ret > 0 || (e != SSL_ERR_WANT_READ && e != SSL_ERR_WANT_WRITE))
            return false;
        struct pollfd p = {fd, static_cast<short>(e == SSL_ERR_WANT_READ ? POLLIN : POLLOUT), 0};
        poll(&p, 1, 100);
        return true;
    };
    int ret;
    while ((ret = SSLAccept(s)) != 1 && step(ret)) {
    }
    ASSERT_EQ(ret, 1) << SSLGetLastError(s);
    std::vector<unsigned char> data = tail_data(kTail);
    size_t off = 0;
    while (off < kTail) {
        ret = SSLWrite(s, data.data() + off, static_cast<int>(kTail - off));
        if (ret > 0)
            off += static_cast<size_t>(ret);
        else if (!step(ret))
            break;
    }
    EXPECT_EQ(off, kTail);
    freeSrvSSL(s);
    close(fd);
}

TEST_F(ConnTls, SlowReaderAfterThePeerClosedGetsEveryByteThenTheClose) {
    Listener srv(kServerAddr);
    Events ev;
    tcp_connection *c = tcp_connection_new(kServerAddr, srv.port, 1, kNoCheck, ev_connected,
                                           ev_readable, ev_error, &ev);
    ASSERT_EQ(tcp_connection_start(c), 0);
    std::thread server([&] { serve_tail_and_close(&srv); });
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }));
    ASSERT_EQ(ev.errors.load(), 0) << ev.err_code.load();
    make_room_for_tail(c);
    SlowRead r = read_slowly(c);
    server.join();
    expect_tail_then_close(r, ev);
    tcp_connection_free(c);
}

TEST_F(ConnTls, ClearSslDataHandsOverALiveSession) {
    SServer srv;
    ASSERT_TRUE(srv.start(certs().server_pem, certs().server_key));
    Events ev;
    tcp_connection *c = make(&ev, srv.port, certs().ca_pem);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }));
    ASSERT_EQ(ev.errors.load(), 0);
    inet_lock();
    int sock = c->sock;
    SSLSession *ssl = c->ssl;
    tcp_connection_clear_ssl_data(c);
    inet_unlock();
    srv.peer.send("still here\n");
    std::string got;
    ASSERT_TRUE(wait_for([&] {
        char buf[64];
        int n = sslRecvData(ssl, buf, sizeof buf, 30);
        if (n > 0)
            got.append(buf, n);
        return got.find("still here\n") != std::string::npos;
    }));
    EXPECT_EQ(sslGetsocket(ssl), sock);
    EXPECT_EQ(sslClientClose(ssl), 0);
    EXPECT_EQ(srv.peer.finish(), 0);
}

// Data offered on the loop thread to a peer that has stopped reading: each
// tcp_send_data there makes one attempt and returns, so a 5 ms timer keeps
// to its grid while a sender keeps trying; once the socket is full both
// paths say 0 (nothing went out), on the loop thread and on another.
struct StalledSend {
    tcp_connection *c = nullptr;
    // One TLS record at a time: encrypting more per call would keep a
    // sanitizer build's loop busy for a reason of its own.
    std::vector<char> chunk = std::vector<char>(16 * 1024, 'z');
    std::atomic<int> full_ticks{0}, failures{0};
    std::atomic<int64_t> grid_calls{0}, worst_late_us{0};
    int64_t grid_t0 = 0;
};

void offer_data(void *arg) {
    StalledSend *s = static_cast<StalledSend *>(arg);
    bool full = false;
    // An application with more to say tries a few times per tick.
    for (int i = 0; i < 3; ++i) {
        int n = tcp_send_data(s->c, s->chunk.data(), static_cast<int>(s->chunk.size()));
        if (n < 0)
            s->failures++;
        full = full || n == 0;
    }
    if (full)
        s->full_ticks++;
}

void note_lateness(void *arg) {
    StalledSend *s = static_cast<StalledSend *>(arg);
    int64_t k = ++s->grid_calls;
    int64_t late = ozmo_get_us() - (s->grid_t0 + k * 5000);
    if (late > s->worst_late_us)
        s->worst_late_us = late;
}

TEST_F(ConnTls, SendingOnTheLoopToAPeerThatStopsReadingStallsNothing) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        SServer tls_srv;
        Listener plain_srv(kServerAddr);
        int peer = -1;
        Events ev;
        tcp_connection *c;
        if (tls) {
            ASSERT_TRUE(tls_srv.start(certs().server_pem, certs().server_key));
            c = make(&ev, tls_srv.port, certs().ca_pem);
        } else {
            c = tcp_connection_new(kHost, plain_srv.port, 0, nullptr, ev_connected, ev_readable,
                                   ev_error, &ev);
        }
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(tcp_connection_start(c), 0);
        if (!tls) {
            peer = plain_srv.accept_one();  // and never reads
            ASSERT_GE(peer, 0);
        }
        ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }));
        ASSERT_EQ(ev.errors.load(), 0) << ev.err_code.load();
        if (tls) {
            ASSERT_EQ(kill(tls_srv.peer.pid, SIGSTOP), 0);
        }

        StalledSend s;
        s.c = c;
        s.grid_t0 = ozmo_get_us();
        int grid = inet_add_high_precision_timer(note_lateness, &s, 5, INET_TIMER_PERIODIC);
        int sender = inet_add_high_precision_timer(offer_data, &s, 10, INET_TIMER_PERIODIC);
        ASSERT_GE(grid, 0);
        ASSERT_GE(sender, 0);
        EXPECT_TRUE(wait_for([&] { return s.full_ticks.load() >= 20; }, 30000));
        inet_del_timer(sender);
        inet_del_timer(grid);
        EXPECT_EQ(s.failures.load(), 0);
        EXPECT_LT(s.worst_late_us.load(), 150000) << "the loop stalled inside tcp_send_data";
        EXPECT_EQ(tcp_send_data(c, s.chunk.data(), static_cast<int>(s.chunk.size())), 0)
            << "another thread, socket still full";

        // Told once, when the peer reads again and room appears.
        static std::atomic<int> writable;
        writable = 0;
        ASSERT_EQ(tcp_connection_wait_writable(c, [](tcp_connection *) { writable++; }), 0);
        EXPECT_FALSE(wait_for([&] { return writable.load() > 0; }, 300)) << "told while full";
        std::atomic<bool> done{false};
        std::thread reader([&] {
            char buf[65536];
            while (!done) {
                if (tls)
                    tls_srv.peer.wait_for("\x01never\x01", 20);
                else if (recv(peer, buf, sizeof buf, MSG_DONTWAIT) <= 0)
                    usleep(1000);
            }
        });
        if (tls) {
            kill(tls_srv.peer.pid, SIGCONT);
        }
        EXPECT_TRUE(wait_for([&] { return writable.load() > 0; }));
        done = true;
        reader.join();
        EXPECT_EQ(writable.load(), 1);
        EXPECT_EQ(tcp_connection_wait_writable(nullptr, [](tcp_connection *) {}), -1);

        tcp_connection_free(c);
        if (peer >= 0)
            close(peer);
    }
}
// Every thread of this process on one CPU for the scope (threads made
// meanwhile inherit it), each given back its own set afterwards.
class OnOneCpu {
public:
    OnOneCpu() {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        sched_getaffinity(0, sizeof mine, &mine);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine))
            ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        DIR *d = opendir("/proc/self/task");
        while (dirent *e = d ? readdir(d) : nullptr) {
            pid_t tid = static_cast<pid_t>(atoi(e->d_name));
            cpu_set_t was;
            if (tid > 0 && sched_getaffinity(tid, sizeof was, &was) == 0 &&
                sched_setaffinity(tid, sizeof one, &one) == 0)
                saved_.emplace_back(tid, was);
        }
        if (d)
            closedir(d);
    }
    ~OnOneCpu() {
        for (auto &t : saved_)
            sched_setaffinity(t.first, sizeof t.second, &t.second);
    }

private:
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};


}  // namespace

// A server whose answer is always there before the client reads again:
// s_server at a real-time priority, on the one CPU of all our threads, runs
// the moment a flight reaches it and answers before the loop thread goes
// on. So the first handshake step, made on the tick, reads every answer at
// once and finishes the handshake there; no readable event follows, and
// the connection must still be reported secured.
TEST_F(ConnTls, HandshakeFinishedInTheFirstStepIsReported) {
    OnOneCpu pinned;
    Child peer;
    int port = ++g_port;
    ASSERT_TRUE(peer.start({"chrt", "-f", "1", "openssl", "s_server", "-brief", "-accept",
                            std::string(kServerAddr) + ":" + std::to_string(port), "-cert",
                            certs().server_pem, "-key", certs().server_key, "-tls1_2", "-cipher",
                            "AES256-SHA256", "-naccept", "1"}));
    if (!wait_for([&] { return tls_test::listening(port); }, 3000)) {
        peer.wait_for("\x01never\x01", 100);
        if (peer.seen.find("chrt") != std::string::npos)
            GTEST_SKIP() << "no real-time priority here: " << peer.seen;
        FAIL() << peer.seen;
    }
    Events ev;
    tcp_connection *c = make(&ev, port, certs().ca_pem);
    ASSERT_EQ(tcp_connection_start(c), 0);
    EXPECT_TRUE(wait_for([&] { return ev.connected.load() == 1 || ev.errors.load(); }))
        << "state " << c->state;
    EXPECT_EQ(ev.errors.load(), 0) << ev.err_code.load() << " ssl_err " << c->ssl_err;
    EXPECT_EQ(ev.state_at_connect.load(), 5);
    tcp_connection_free(c);
    EXPECT_EQ(peer.finish(), 0) << peer.seen;
}

// A server set up to today's recommendations only: TLS 1.3, or TLS 1.2 with
// one ECDHE suite. The modern policy reaches it by name and carries data;
// the default policy shares nothing with it and fails, nothing falling back.
TEST_F(ConnTls, ModernOnlyServerNeedsTheModernPolicy) {
    Child peer;
    int port = ++g_port;
    ASSERT_TRUE(peer.start({"openssl", "s_server", "-brief", "-accept",
                            std::string(kServerAddr) + ":" + std::to_string(port), "-cert",
                            certs().server_pem, "-key", certs().server_key, "-cipher",
                            "ECDHE-RSA-AES128-GCM-SHA256", "-naccept", "2"}));
    ASSERT_TRUE(wait_for([&] { return tls_test::listening(port); }));

    Events modern;
    tcp_connection *c = make(&modern, port, certs().ca_pem);
    EXPECT_EQ(tcp_connection_set_tls_policy(nullptr, TETHER_TLS_POLICY_MODERN), -1);
    EXPECT_EQ(tcp_connection_set_tls_policy(c, 2), -1);
    ASSERT_EQ(tcp_connection_set_tls_policy(c, TETHER_TLS_POLICY_MODERN), 0);
    ASSERT_EQ(tcp_connection_start(c), 0);
    EXPECT_EQ(tcp_connection_set_tls_policy(c, TETHER_TLS_POLICY_SPEC), -1) << "not while running";
    ASSERT_TRUE(wait_for([&] { return modern.connected.load() == 1 || modern.errors.load(); }))
        << peer.seen;
    ASSERT_EQ(modern.errors.load(), 0) << modern.err_code.load() << " ssl_err " << c->ssl_err;
    EXPECT_TRUE(peer.wait_for("Protocol version: TLSv1.3\n")) << peer.seen;
    const std::string up = "modern frame metadata\n";
    ASSERT_EQ(tcp_send_data(c, up.data(), static_cast<int>(up.size())), static_cast<int>(up.size()));
    EXPECT_TRUE(peer.wait_for(up)) << peer.seen;
    tcp_connection_free(c);

    Events by_default;
    c = make(&by_default, port, certs().ca_pem);
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return by_default.connected.load() == 1 || by_default.errors.load(); }));
    EXPECT_EQ(by_default.connected.load(), 0);
    EXPECT_EQ(by_default.err_code.load(), TCP_CONN_ERR_TLS_HANDSHAKE);
    EXPECT_EQ(c->ssl_err, SSL_ERR_ALERT_FATAL);
    tcp_connection_free(c);
    EXPECT_EQ(peer.finish(), 0) << peer.seen;
}

// Plain TCP through the connection manager against real sockets in a
// private network namespace.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>

#include <string>

#include "conn_fixture.h"

using namespace conntest;

namespace {

// A reader's wait for one descriptor can be parked: the test's poll, below,
// holds a one-descriptor poll of g_park_fd until g_unpark (2 s at most).
std::atomic<int> g_park_fd{-1};
std::atomic<bool> g_parked{false};
std::atomic<bool> g_unpark{false};

}  // namespace

// Takes the place of the C library's poll in this program and in the
// libraries it loads.
extern "C" __attribute__((visibility("default"))) int poll(struct pollfd *fds, nfds_t n, int timeout) {
    using PollFn = int (*)(struct pollfd *, nfds_t, int);
    static const PollFn real = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
    if (n == 1 && fds[0].fd >= 0 && fds[0].fd == g_park_fd.load()) {
        g_parked = true;
        for (int i = 0; i < 2000 && !g_unpark.load(); ++i)
            usleep(1000);
        g_parked = false;
    }
    return real(fds, n, timeout);
}

namespace {

const char kServer[] = "10.20.0.1";  // literal: resolved without a query

class ConnTcp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(testsupport::add_loopback_addr(kServer));
        init_world();
    }
    tcp_connection *make(Events *ev, uint16_t port, bool with_readable = true) {
        return tcp_connection_new(kServer, port, 0, nullptr, ev_connected,
                                  with_readable ? ev_readable : nullptr, ev_error, ev);
    }
    // A record started towards srv and connected: *c, and srv's end *peer.
    void connect_to(Listener &srv, Events *ev, bool with_readable, tcp_connection **c, int *peer) {
        *c = make(ev, srv.port, with_readable);
        ASSERT_NE(*c, nullptr);
        ASSERT_EQ(tcp_connection_start(*c), 0);
        *peer = srv.accept_one();
        ASSERT_GE(*peer, 0);
        ASSERT_TRUE(wait_for([&] { return ev->connected.load() == 1; }));
    }
};

TEST_F(ConnTcp, NewChecksItsArguments) {
    Events ev;
    EXPECT_EQ(tcp_connection_new(nullptr, 1, 0, nullptr, ev_connected, nullptr, ev_error, &ev), nullptr);
    EXPECT_EQ(tcp_connection_new(kServer, 1, 0, nullptr, nullptr, nullptr, ev_error, &ev), nullptr);
    EXPECT_EQ(tcp_connection_new(kServer, 1, 0, nullptr, ev_connected, nullptr, nullptr, &ev), nullptr);
    EXPECT_EQ(tcp_connection_new(kServer, 1, 1, nullptr, ev_connected, nullptr, ev_error, &ev), nullptr);
    std::string long_host(128, 'h');
    EXPECT_EQ(tcp_connection_new(long_host.c_str(), 1, 0, nullptr, ev_connected, nullptr, ev_error, &ev),
              nullptr);
    std::string long_ca(128, 'c');
    EXPECT_EQ(tcp_connection_new(kServer, 1, 1, long_ca.c_str(), ev_connected, nullptr, ev_error, &ev),
              nullptr);
    std::string fits(127, 'h');
    tcp_connection *c = tcp_connection_new(fits.c_str(), 1, 0, "/ca.pem", ev_connected, nullptr,
                                           ev_error, &ev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->host), fits);
    for (char ch : c->ca_file) EXPECT_EQ(ch, 0) << "plain TCP keeps no CA path";
    EXPECT_EQ(c->sock, -1);
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(tcp_send_data(c, "x", 1), -1);
    char b[4];
    EXPECT_EQ(tcp_recv_data(c, b, 0), -1);
    EXPECT_EQ(tcp_connection_update_callback(nullptr, ev_connected, nullptr, ev_error, &ev), -1);
    EXPECT_EQ(tcp_connection_start(nullptr), -1);
    EXPECT_EQ(tcp_connection_stop(nullptr), 0);
    EXPECT_EQ(tcp_connection_free(nullptr), 0);
    EXPECT_EQ(tcp_connection_clear_ssl_data(nullptr), 0);
    EXPECT_EQ(tcp_connection_free(c), 0);
    EXPECT_EQ(get_tcp_socket_status(-1), -1);
}

TEST_F(ConnTcp, ConnectsMovesDataAndSeesThePeerClose) {
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = make(&ev, srv.port);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(tcp_connection_start(c), 0);
    int peer = srv.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1; }));
    EXPECT_EQ(ev.state_at_connect.load(), 3);
    EXPECT_EQ(get_tcp_socket_status(c->sock), 1);

    ASSERT_EQ(tcp_send_data(c, "ping", 4), 4);
    char buf[16] = {};
    ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ping");
    ASSERT_EQ(send(peer, "pong!", 5, 0), 5);
    ASSERT_TRUE(wait_for([&] { return ev.readable.load() >= 1; }));
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(tcp_recv_data(c, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "pong!");

    // Peer closes: readable fires, a read reports the close as 0, and the
    // failure comes on the second liveness tick that sees CLOSE_WAIT.
    int before = ev.readable.load();
    close(peer);
    ASSERT_TRUE(wait_for([&] { return ev.readable.load() > before; }));
    EXPECT_EQ(tcp_recv_data(c, buf, sizeof buf), 0);
    ASSERT_TRUE(wait_for([&] { return ev.errors.load() == 1; }));
    EXPECT_EQ(ev.err_code.load(), 1207);
    EXPECT_EQ(ev.state_at_error.load(), -1);
    tcp_connection_free(c);
}

TEST_F(ConnTcp, PeerCloseWithoutReadableFailsOnTheSecondCloseWaitTick) {
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = nullptr;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(connect_to(srv, &ev, false, &c, &peer));
    int64_t closed_at = ozmo_get_us();
    close(peer);
    ASSERT_TRUE(wait_for([&] { return ev.errors.load() == 1; }));
    EXPECT_EQ(ev.err_code.load(), 1207);
    // One CLOSE_WAIT tick is tolerated: the failure needs at least two of the
    // 1000 ms ticks after the close, never the first one alone.
    EXPECT_GE(ev.error_at.load() - closed_at, 1000000);
    EXPECT_EQ(ev.readable.load(), 0);
    tcp_connection_free(c);
}

TEST_F(ConnTcp, RefusedPortGives1207) {
    int port;
    { Listener gone(kServer); port = gone.port; }  // bound once, now closed
    Events ev;
    tcp_connection *c = make(&ev, static_cast<uint16_t>(port));
    ASSERT_EQ(tcp_connection_start(c), 0);
    ASSERT_TRUE(wait_for([&] { return ev.errors.load() == 1; }));
    EXPECT_EQ(ev.err_code.load(), 1207);
    EXPECT_EQ(ev.connected.load(), 0);
    tcp_connection_free(c);
}

TEST_F(ConnTcp, RestartTearsTheRunningConnectionDownFirst) {
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = make(&ev, srv.port);
    ASSERT_EQ(tcp_connection_start(c), 0);
    int peer1 = srv.accept_one();
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1; }));
    ASSERT_EQ(tcp_connection_start(c), 0);
    char b;
    struct timeval tv = {10, 0};
    setsockopt(peer1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(recv(peer1, &b, 1, 0), 0) << "the first socket was closed";
    int peer2 = srv.accept_one();
    ASSERT_GE(peer2, 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 2; }));
    tcp_connection_free(c);
    close(peer1);
    close(peer2);
}

TEST_F(ConnTcp, ClearSslDataHandsTheSocketOver) {
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = nullptr;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(connect_to(srv, &ev, true, &c, &peer));
    int sock = c->sock;
    EXPECT_EQ(tcp_connection_clear_ssl_data(c), 0);
    ASSERT_EQ(send(sock, "mine", 4, 0), 4);
    char buf[8] = {};
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    close(sock);
    close(peer);
}

// Callbacks that free their own record: the handler must not touch it after
// the call (ASan would see it).
void free_self(tcp_connection *c) {
    Events *ev = events_of(c);
    tcp_connection_free(c);
    ev->errors++;
}
void free_self_on_read(tcp_connection *c) {
    Events *ev = events_of(c);
    tcp_connection_free(c);
    ev->readable++;
}
void free_self_on_connect(tcp_connection *c) {
    Events *ev = events_of(c);
    tcp_connection_free(c);
    ev->connected++;
}

TEST_F(ConnTcp, CallbacksMayFreeTheirOwnRecord) {
    int port;
    { Listener gone(kServer); port = gone.port; }
    Events ev1;
    tcp_connection *c1 = tcp_connection_new(kServer, port, 0, nullptr, ev_connected, nullptr,
                                            free_self, &ev1);
    ASSERT_EQ(tcp_connection_start(c1), 0);
    ASSERT_TRUE(wait_for([&] { return ev1.errors.load() == 1; }));

    Listener srv(kServer);
    Events ev2;
    tcp_connection *c2 = tcp_connection_new(kServer, srv.port, 0, nullptr, ev_connected,
                                            free_self_on_read, ev_error, &ev2);
    ASSERT_EQ(tcp_connection_start(c2), 0);
    int peer = srv.accept_one();
    ASSERT_TRUE(wait_for([&] { return ev2.connected.load() == 1; }));
    send(peer, "x", 1, 0);
    ASSERT_TRUE(wait_for([&] { return ev2.readable.load() == 1; }));
    usleep(300 * 1000);  // further ticks and readable events find nothing
    EXPECT_EQ(ev2.errors.load(), 0);
    close(peer);

    // Freed on the tick that connects it: the same tick's liveness step and
    // the later ticks find nothing.
    Events ev3;
    tcp_connection *c3 = tcp_connection_new(kServer, srv.port, 0, nullptr, free_self_on_connect,
                                            ev_readable, ev_error, &ev3);
    ASSERT_EQ(tcp_connection_start(c3), 0);
    int peer3 = srv.accept_one();
    ASSERT_TRUE(wait_for([&] { return ev3.connected.load() == 1; }));
    send(peer3, "x", 1, 0);
    usleep(300 * 1000);
    EXPECT_EQ(ev3.readable.load() + ev3.errors.load(), 0);
    close(peer3);
}

// Other threads create, start, stop and free connections while the loop
// dispatches: no deadlock, and TSan/ASan stay quiet.
TEST_F(ConnTcp, ThreadsChurnConnectionsWhileTheLoopRuns) {
    Listener srv(kServer);
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
        while (!done) {
            struct pollfd p = {srv.fd, POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                int s = accept(srv.fd, nullptr, nullptr);
                if (s >= 0)
                    close(s);
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                Events ev;
                tcp_connection *c = make(&ev, srv.port);
                ASSERT_NE(c, nullptr);
                tcp_connection_start(c);
                usleep(static_cast<useconds_t>(((i + t) % 4) * 40000));
                if (i % 3 == 0)
                    tcp_connection_stop(c);
                if (i % 5 == 0)
                    tcp_connection_start(c);
                tcp_connection_free(c);
            }
        });
    }
    for (auto &w : workers) w.join();
    done = true;
    acceptor.join();
}

}  // namespace

namespace {

// Records a failure without stopping: the reset socket stays in the record,
// so later sends still reach the kernel.
void note_error(tcp_connection *c) {
    events_of(c)->err_code = c->err_code;
    events_of(c)->errors++;
}

TEST_F(ConnTcp, SendAfterPeerResetReportsTheErrorAndTheProcessLives) {
    signal(SIGPIPE, SIG_DFL);  // what an application that never touched it has
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = tcp_connection_new(kServer, srv.port, 0, nullptr, ev_connected, nullptr,
                                           note_error, &ev);
    ASSERT_EQ(tcp_connection_start(c), 0);
    int peer = srv.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for([&] { return ev.connected.load() == 1; }));
    struct linger reset = {1, 0};
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    close(peer);
    ASSERT_TRUE(wait_for([&] { return ev.errors.load() >= 1; }));
    EXPECT_EQ(ev.err_code.load(), 1207);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(tcp_send_data(c, "late", 4), -1) << "send " << i;
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << "send " << i << ": " << errno;
    }
    tcp_connection_free(c);
}

TEST_F(ConnTcp, SlowReaderAfterThePeerClosedGetsEveryByteThenTheClose) {
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = nullptr;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(connect_to(srv, &ev, true, &c, &peer));
    make_room_for_tail(c);
    std::thread writer([peer] {
        std::vector<unsigned char> data = tail_data(kTail);
        size_t off = 0;
        while (off < kTail) {
            ssize_t n = send(peer, data.data() + off, kTail - off, 0);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(peer);
    });
    SlowRead r = read_slowly(c);
    writer.join();
    expect_tail_then_close(r, ev);
    tcp_connection_free(c);
}

void other_connected(tcp_connection *c) { events_of(c)->connected += 100; }
void other_error(tcp_connection *c) {
    events_of(c)->err_code = c->err_code;
    tcp_connection_stop(c);
    events_of(c)->errors += 100;
}

TEST_F(ConnTcp, UpdateCallbackRefusesMissingRequiredCallbacks) {
    struct Case {
        tcp_connection_cb connected, readable, error;
        int result;
    };
    const Case cases[] = {
        {nullptr, ev_readable, other_error, -1},
        {other_connected, ev_readable, nullptr, -1},
        {nullptr, nullptr, nullptr, -1},
        {other_connected, nullptr, other_error, 0},  // on_readable is optional
    };
    Listener srv(kServer);
    Events ev, other;
    tcp_connection *c = make(&ev, srv.port);
    ASSERT_NE(c, nullptr);
    for (const Case &k : cases) {
        tcp_connection_cb before_connected = c->on_connected, before_readable = c->on_readable,
                          before_error = c->on_error;
        void *before_user = c->user_data;
        EXPECT_EQ(tcp_connection_update_callback(c, k.connected, k.readable, k.error, &other),
                  k.result);
        if (k.result == 0) {
            EXPECT_EQ(c->on_connected, k.connected);
            EXPECT_EQ(c->on_readable, k.readable);
            EXPECT_EQ(c->on_error, k.error);
            EXPECT_EQ(c->user_data, &other);
        } else {
            EXPECT_EQ(c->on_connected, before_connected) << "a refused update changes nothing";
            EXPECT_EQ(c->on_readable, before_readable);
            EXPECT_EQ(c->on_error, before_error);
            EXPECT_EQ(c->user_data, before_user);
        }
    }
    // The accepted update drives the events: connect, data with no readable
    // callback, then the peer's close.
    ASSERT_EQ(tcp_connection_start(c), 0);
    int peer = srv.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for([&] { return other.connected.load() == 100; }));
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    close(peer);
    ASSERT_TRUE(wait_for([&] { return other.errors.load() == 100; }));
    EXPECT_EQ(other.err_code.load(), 1207);
    EXPECT_EQ(ev.connected.load() + ev.readable.load() + ev.errors.load(), 0);
    tcp_connection_free(c);
}

// Times of a periodic loop timer's calls.
struct Grid {
    std::mutex mu;
    std::vector<int64_t> at;
};
void grid_tick(void *arg) {
    Grid *g = static_cast<Grid *>(arg);
    std::lock_guard<std::mutex> lock(g->mu);
    g->at.push_back(ozmo_get_us());
}

TEST_F(ConnTcp, ReadingAtEofFromAnotherThreadLeavesTheLoopTimersOnTheirGrid) {
    constexpr int kPeriodMs = 5;
    constexpr int kWindowMs = 1000;
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = nullptr;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(connect_to(srv, &ev, false, &c, &peer));
    close(peer);
    ASSERT_TRUE(wait_for([&] { return get_tcp_socket_status(c->sock) == 8; }));  // CLOSE_WAIT

    Grid grid;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char b[64];
        while (!done) {
            tcp_recv_data(c, b, sizeof b);
            usleep(1000);  // a reader polling its connection
        }
    });
    int id = inet_add_high_precision_timer(grid_tick, &grid, kPeriodMs, INET_TIMER_PERIODIC);
    ASSERT_GE(id, 0);
    usleep(kWindowMs * 1000);
    inet_del_timer(id);
    done = true;
    reader.join();

    std::vector<int64_t> at;
    {
        std::lock_guard<std::mutex> lock(grid.mu);
        at = grid.at;
    }
    tcp_connection_free(c);  // takes the loop lock: not under grid.mu
    // Generous bounds: a loaded machine may lose a few periods now and then;
    // a loop held for the reader's retries loses them on every read.
    EXPECT_GE(at.size(), static_cast<size_t>(kWindowMs / kPeriodMs / 2));
    int64_t worst = 0;
    int long_gaps = 0;
    for (size_t i = 1; i < at.size(); ++i) {
        int64_t gap = at[i] - at[i - 1];
        worst = std::max(worst, gap);
        long_gaps += gap > 4 * kPeriodMs * 1000;
    }
    EXPECT_LT(worst, 20 * kPeriodMs * 1000) << "longest gap in us";
    EXPECT_LE(long_gaps, 10) << "gaps of more than four periods";
}

// A reader waiting for data that has not come holds no lock: the manager's
// other calls, and the loop's handlers of every connection, go on. A free
// during the wait ends the read without touching the record.
TEST_F(ConnTcp, ReaderWaitingForDataHoldsNoLockAndSurvivesAFree) {
    Listener srv(kServer);
    Events ev;
    tcp_connection *c = nullptr;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(connect_to(srv, &ev, false, &c, &peer));

    g_unpark = false;
    g_park_fd = c->sock;
    std::atomic<int> got{-2};
    std::thread reader([&] {
        char b[64];
        got = tcp_recv_data(c, b, sizeof b);  // the peer is silent
    });
    ASSERT_TRUE(wait_for([] { return g_parked.load(); }));
    std::atomic<bool> called{false};
    std::thread other([&] {
        tcp_connection_ssl_skip_date_check(c);  // takes the manager's lock
        called = true;
    });
    EXPECT_TRUE(wait_for([&] { return called.load(); }, 1000)) << "the parked reader holds the lock";
    EXPECT_TRUE(g_parked.load());
    tcp_connection_free(c);
    g_park_fd = -1;
    g_unpark = true;
    reader.join();
    other.join();
    EXPECT_EQ(got.load(), -1) << "the record was freed during the read";
    close(peer);
}

}  // namespace

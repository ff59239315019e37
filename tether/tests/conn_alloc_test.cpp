// Every allocation of a connection's life is made to fail in turn, the loop
// thread's included: new, start, connect, a send, free. Each failure must
// surface as a null record, -1 from start, or the error callback; never as
// a connection that neither connects nor fails. It leaks nothing (the asan
// lane checks), and the same life succeeds once nothing fails.
#include <fcntl.h>

#include "alloc_fail.h"
#include "conn_fixture.h"

using namespace conntest;

namespace {

const char kServer[] = "10.20.0.7";  // literal: resolved without a query
constexpr int kSettleMs = 3000;      // many supervision ticks

void drain(int listener) {
    int fd;
    while ((fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0)
        close(fd);
}

enum class Outcome { kRefused, kFailed, kSilent, kConnected };

Outcome life(uint16_t port) {
    Events ev;
    tcp_connection *c = tcp_connection_new(kServer, port, 0, nullptr, ev_connected, nullptr, ev_error, &ev);
    if (!c)
        return Outcome::kRefused;
    Outcome o;
    if (tcp_connection_start(c) != 0) {
        o = Outcome::kRefused;
    } else if (!wait_for([&] { return ev.connected.load() || ev.errors.load(); }, kSettleMs)) {
        o = Outcome::kSilent;
    } else if (ev.connected.load()) {
        o = tcp_send_data(c, "x", 1) == 1 ? Outcome::kConnected : Outcome::kFailed;
    } else {
        o = Outcome::kFailed;
    }
    EXPECT_EQ(tcp_connection_free(c), 0);
    return o;
}

TEST(AllocFailure, ConnectionLife) {
    ASSERT_TRUE(testsupport::add_loopback_addr(kServer));
    init_world();
    // The loop thread must be past its own start-up (a sanitizer's thread
    // set-up allocates) before anything fails.
    static std::atomic<bool> ran{false};
    ASSERT_GE(inet_add_high_precision_timer([](void *) { ran = true; }, nullptr, 1, INET_TIMER_ONESHOT), 0);
    ASSERT_TRUE(wait_for([] { return ran.load(); }));
    Listener srv(kServer);
    fcntl(srv.fd, F_SETFL, O_NONBLOCK);
    Outcome last = Outcome::kRefused;
    long needed = alloc_fail::sweep(
        [&](long) {
            last = life(srv.port);
            drain(srv.fd);
            return last == Outcome::kConnected;
        },
        [&](long k, bool) {
            EXPECT_NE(last, Outcome::kSilent) << "allocation " << k << " failed and nothing was reported";
        },
        200);
    EXPECT_GT(needed, 0);
    EXPECT_EQ(life(srv.port), Outcome::kConnected);
}

}  // namespace

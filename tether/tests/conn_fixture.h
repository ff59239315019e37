// A world for connection-manager tests: the process's loop thread, the
// resolver and the manager initialised, plus helpers to wait for callbacks.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "basalt.h"
#include "netns.h"
#include "tether.h"
#include "wait.h"

namespace conntest {

// Name servers handed to the resolver; tests set them.
inline std::atomic<uint32_t> g_dns_server{0};

inline int dns_servers(uint32_t *a, uint32_t *b, uint32_t *c) {
    *a = g_dns_server.load();
    (void)b;
    (void)c;
    return 0;
}

inline void init_world() {
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_EQ(inet_init(), 0);
        ASSERT_EQ(dns_list_init(), 0);
        register_get_dns_server_handle(dns_servers);
        ASSERT_EQ(tcp_connection_list_init(), 0);
        std::thread([] { inet_start_loop(); }).detach();
    });
}

// Connections take longer than loop events: a longer default bound.
template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = 10000) {
    return testsupport::wait_for(pred, timeout_ms);
}

// What the callbacks saw for one record.
struct Events {
    std::atomic<int> connected{0}, readable{0}, errors{0};
    std::atomic<int> err_code{0}, state_at_connect{0}, state_at_error{0};
    std::atomic<int64_t> connected_at{0}, error_at{0};
    void *ssl_err_out = nullptr;  // where a test's own error callback puts ssl_err
};

inline Events *events_of(tcp_connection *c) { return static_cast<Events *>(c->user_data); }

inline void ev_connected(tcp_connection *c) {
    events_of(c)->state_at_connect = c->state;
    events_of(c)->connected_at = ozmo_get_us();
    events_of(c)->connected++;
}
// Like an application, stops the connection on its failure: a failed socket
// that stays registered would report again on every readable pass.
inline void ev_error(tcp_connection *c) {
    events_of(c)->err_code = c->err_code;
    events_of(c)->state_at_error = c->state;
    events_of(c)->error_at = ozmo_get_us();
    tcp_connection_stop(c);
    events_of(c)->errors++;
}
inline void ev_readable(tcp_connection *c) { events_of(c)->readable++; }

// The tail a peer sends before it closes, in a pattern that shows a lost or
// reordered byte.
constexpr size_t kTail = 256 * 1024;
inline unsigned char tail_byte(size_t i) { return static_cast<unsigned char>((i * 7) % 251); }
inline std::vector<unsigned char> tail_data(size_t n) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = tail_byte(i);
    return data;
}

// Room for the whole tail in the connection's socket, so that the peer's FIN
// arrives while most of it is still buffered, as on a reader that fell behind.
inline void make_room_for_tail(tcp_connection *c) {
    int room = 4 * kTail;
    setsockopt(c->sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
}

// A reader that fell behind: 4 KiB every 50 ms until a read brings nothing.
struct SlowRead {
    size_t got = 0;
    bool in_order = true;
    int64_t last_byte_at = 0;
};
inline SlowRead read_slowly(tcp_connection *c) {
    constexpr int kChunk = 4096;
    constexpr useconds_t kPauseUs = 50 * 1000;
    SlowRead r;
    std::vector<unsigned char> buf(kChunk);
    for (;;) {
        usleep(kPauseUs);
        int n = tcp_recv_data(c, buf.data(), kChunk);
        if (n <= 0)
            return r;
        for (int i = 0; i < n; ++i) r.in_order = r.in_order && buf[i] == tail_byte(r.got + i);
        r.got += static_cast<size_t>(n);
        r.last_byte_at = ozmo_get_us();
    }
}

// Every byte in order, then the close, reported after the last byte.
inline void expect_tail_then_close(const SlowRead &r, const Events &ev) {
    EXPECT_EQ(r.got, kTail);
    EXPECT_TRUE(r.in_order);
    ASSERT_TRUE(wait_for([&] { return ev.errors.load() == 1; }));
    EXPECT_EQ(ev.err_code.load(), 1207);
    EXPECT_GT(ev.error_at.load(), r.last_byte_at) << "the close comes after the last byte";
}

// A listening TCP socket on addr:port (host order) in this namespace.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(const char *addr, uint16_t want_port = 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(want_port);
        inet_pton(AF_INET, addr, &sa.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 64), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    int accept_one() {
        struct timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Listener() { close(fd); }
};

}  // namespace conntest

// Incoming TLS connections on the event loop, each with a handshake deadline.
//
// Invariants:
//  - Everything here runs under the loop lock: the callbacks on the loop
//    thread (which holds it), the public functions by taking it.
//  - A server's connections still handshaking sit in accept order, so the
//    oldest is first both for the deadline sweep and for eviction.
//  - Every descriptor handed to the loop is in 1..FD_SETSIZE-1, and the
//    tables below map it back to its owner; an entry is cleared before its
//    descriptor is closed.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tether.h"
#include "tls_internal.h"

namespace {

// Accepts per readiness of the listener, so that handshakes in progress get
// their turn between bursts.
constexpr int kAcceptBatch = 64;
constexpr int64_t kUsPerMs = 1000;

struct Conn {
    list_head link;  // first member: the list entry is the record
    tls_server *srv;
    int sock;
    int watch_id;
    SSLSession *ssl;
    int64_t deadline_us;
};

}  // namespace

struct tls_server {
    int listen_fd;
    int listen_watch;
    int sweep_id;
    int reserve_fd;  // given up for a moment to refuse a connection when out of descriptors
    SSLCtx *ctx;
    int64_t handshake_us;
    int max_pending;
    int pending, expired, evicted;
    list_head conns;
    tls_server_ready_cb on_ready;
    void *user;
};

namespace {

Conn *g_conn_of[FD_SETSIZE];
tls_server *g_server_of[FD_SETSIZE];

class LoopLock {
public:
    LoopLock() : ok_(inet_lock() == 0) {}
    ~LoopLock() {
        if (ok_)
            inet_unlock();
    }
    LoopLock(const LoopLock &) = delete;
    LoopLock &operator=(const LoopLock &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

bool watchable(int fd) { return fd > 0 && fd < FD_SETSIZE; }

Conn *oldest(tls_server *srv) {
    return list_empty(&srv->conns) ? nullptr : reinterpret_cast<Conn *>(srv->conns.next);
}

// Takes the connection out of the server; the socket and session stay.
void unlink_conn(Conn *c) {
    inet_del_socket(c->watch_id);
    g_conn_of[c->sock] = nullptr;
    list_del(&c->link);
    c->srv->pending--;
}

void close_conn(Conn *c) {
    unlink_conn(c);
    SSLFree(c->ssl);
    close(c->sock);
    free(c);
}

bool evict_oldest(tls_server *srv) {
    Conn *c = oldest(srv);
    if (!c)
        return false;
    close_conn(c);
    srv->evicted++;
    return true;
}

// Last thing done with c: the callback may do anything but free the server.
void hand_over(Conn *c) {
    tls_server *srv = c->srv;
    SSLSession *ssl = c->ssl;
    int sock = c->sock;
    unlink_conn(c);
    free(c);
    srv->on_ready(ssl, sock, srv->user);
}

void step(Conn *c) {
    if (SSLAccept(c->ssl) == 1) {
        hand_over(c);
        return;
    }
    int err = SSLGetLastError(c->ssl);
    if (err != SSL_ERR_WANT_READ && err != SSL_ERR_WANT_WRITE)
        close_conn(c);
}

void on_conn_readable(int fd) {
    Conn *c = watchable(fd) ? g_conn_of[fd] : nullptr;
    if (c)
        step(c);
}

// A descriptor the loop can watch for fd (which is consumed), or -1. The
// lowest free number is taken, which room just made provides.
int into_loop_range(int fd) {
    if (watchable(fd))
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    if (moved >= 0 && !watchable(moved)) {
        close(moved);
        moved = -1;
    }
    return moved;
}

// A session for a new connection. The engine opens a descriptor (its random
// source) while making one, so when the process is short of descriptors, or
// of memory, the oldest handshake makes room for a second try.
SSLSession *new_session(tls_server *srv) {
    SSLSession *ssl = SSLNew(srv->ctx);
    if (!ssl && evict_oldest(srv))
        ssl = SSLNew(srv->ctx);
    return ssl;
}

void start_handshake(tls_server *srv, int fd) {
    Conn *c = static_cast<Conn *>(calloc(1, sizeof *c));
    SSLSession *ssl = c ? new_session(srv) : nullptr;
    if (!ssl) {
        free(c);
        close(fd);
        return;
    }
    SSLSetFd(ssl, fd);
    SSLSetUsingNonblock(ssl, 1);
    *c = Conn{{nullptr, nullptr}, srv, fd, -1, ssl, ozmo_get_us() + srv->handshake_us};
    c->watch_id = inet_add_socket(fd, on_conn_readable, nullptr, nullptr);
    if (c->watch_id < 0) {
        SSLFree(ssl);
        free(c);
        close(fd);
        return;
    }
    g_conn_of[fd] = c;
    list_add_tail(&c->link, &srv->conns);
    srv->pending++;
    // A ClientHello may already be queued, and a refusal of it leaves the
    // client waiting silently: the first step cannot wait for readability.
    step(c);
}

// Out of descriptors: close the oldest handshake, or else turn the waiting
// connection away with the reserve descriptor. False when nothing helped.
bool make_room(tls_server *srv) {
    if (evict_oldest(srv))
        return true;
    if (srv->reserve_fd < 0)
        return false;
    close(srv->reserve_fd);
    int fd = accept(srv->listen_fd, nullptr, nullptr);
    if (fd >= 0)
        close(fd);
    srv->reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

}  // namespace

// accept4 came with Linux 2.6.28 and is an extension of the C library: one
// without it leaves this weak reference null, and a kernel without it
// answers ENOSYS. Either way accept and two fcntl calls do the same work
// (not atomically with a fork elsewhere, which only accept4 can promise).
#pragma weak accept4

namespace {

int accept_connection(int listen_fd) {
    if (&accept4 != nullptr) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != ENOSYS)
            return fd;
    }
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0)
        return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// One connection from the listener; false when none is waiting (or the
// listener failed).
bool accept_one(tls_server *srv) {
    int fd = accept_connection(srv->listen_fd);
    if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED)
            return true;
        if (errno == EMFILE || errno == ENFILE)
            return make_room(srv);
        return false;
    }
    if (srv->max_pending > 0 && srv->pending >= srv->max_pending)
        evict_oldest(srv);
    if (!watchable(fd)) {
        evict_oldest(srv);
        fd = into_loop_range(fd);
        if (fd < 0)
            return true;
    }
    start_handshake(srv, fd);
    return true;
}

void on_listen_readable(int fd) {
    tls_server *srv = watchable(fd) ? g_server_of[fd] : nullptr;
    for (int i = 0; srv && i < kAcceptBatch && accept_one(srv); ++i) {
    }
}

void sweep(void *arg) {
    tls_server *srv = static_cast<tls_server *>(arg);
    int64_t now = ozmo_get_us();
    for (Conn *c = oldest(srv); c && c->deadline_us <= now; c = oldest(srv)) {
        close_conn(c);
        srv->expired++;
    }
}

void release(tls_server *srv) {
    if (srv->listen_watch >= 0)
        inet_del_socket(srv->listen_watch);
    if (srv->sweep_id >= 0)
        inet_del_timer(srv->sweep_id);
    if (g_server_of[srv->listen_fd] == srv)
        g_server_of[srv->listen_fd] = nullptr;
    while (Conn *c = oldest(srv))
        close_conn(c);
    SSLCtxFree(srv->ctx);
    if (srv->reserve_fd >= 0)
        close(srv->reserve_fd);
    free(srv);
}

}  // namespace

extern "C" {

TETHER_API tls_server *tls_server_new(int listen_fd, const char *key_file, const char *cert_file,
                                      int handshake_ms, int max_pending,
                                      tls_server_ready_cb on_ready, void *user) {
    if (!watchable(listen_fd) || handshake_ms <= 0 || max_pending < 0 || !on_ready)
        return nullptr;
    LoopLock lock;
    if (!lock.ok() || g_server_of[listen_fd])
        return nullptr;
    SSLCtx *ctx = tether::server_ctx_from_files(key_file, cert_file, "tls_server_new");
    tls_server *srv = ctx ? static_cast<tls_server *>(calloc(1, sizeof *srv)) : nullptr;
    if (!srv) {
        SSLCtxFree(ctx);
        return nullptr;
    }
    srv->listen_fd = listen_fd;
    srv->ctx = ctx;
    srv->handshake_us = static_cast<int64_t>(handshake_ms) * kUsPerMs;
    srv->max_pending = max_pending;
    srv->on_ready = on_ready;
    srv->user = user;
    INIT_LIST_HEAD(&srv->conns);
    srv->reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    g_server_of[listen_fd] = srv;
    srv->listen_watch = inet_add_socket(listen_fd, on_listen_readable, nullptr, nullptr);
    srv->sweep_id = srv->listen_watch < 0 ? -1
                    : inet_add_high_precision_timer(sweep, srv, TLS_SERVER_SWEEP_MS,
                                                    INET_TIMER_PERIODIC);
    if (srv->sweep_id < 0) {
        release(srv);
        return nullptr;
    }
    return srv;
}

TETHER_API int tls_server_pending(tls_server *srv) {
    LoopLock lock;
    return srv ? srv->pending : -1;
}

TETHER_API int tls_server_expired(tls_server *srv) {
    LoopLock lock;
    return srv ? srv->expired : -1;
}

TETHER_API int tls_server_evicted(tls_server *srv) {
    LoopLock lock;
    return srv ? srv->evicted : -1;
}

// The context refuses a new policy once it has had a session, which every
// accepted connection gets.
TETHER_API int tls_server_set_tls_policy(tls_server *srv, int policy) {
    LoopLock lock;
    return srv && lock.ok() ? tether_set_tls_policy(srv->ctx, policy) : -1;
}

TETHER_API void tls_server_free(tls_server *srv) {
    if (!srv)
        return;
    LoopLock lock;
    release(srv);
}

}  // extern "C"

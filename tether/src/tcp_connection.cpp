// Asynchronous outgoing TCP and TLS connections on the event loop.
//
// Progress is judged from the kernel's TCP state (TCP_INFO) on a supervision
// tick, never from writability. Every record lives in one list under one
// recursive lock.
//
// Lock order: the loop lock, then the resolver's, then ours, in every public
// function and every handler, so no thread can wait for a lock that another
// holds while it waits for one of ours. tcp_recv_data takes ours alone, for
// each read attempt, and waits between attempts with no lock held.
//
// After calling an application callback a handler returns without touching
// the record: the callback may have stopped or freed it. The exceptions are
// the plain-connect tick and the readable handler with a writable wait, which
// first make sure, through the table by descriptor, that the record still
// owns its socket (and, for the tick, is still connected).
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io_wait.h"
#include "tether.h"

namespace {

constexpr int kBudgetMs = 15000;
constexpr int kConnectingTickMs = 100;
constexpr int kConnectedTickMs = 1000;
constexpr int kCloseWaitTolerance = 1;
constexpr int kSendAttempts = 100;
constexpr int kRecvAttempts = 30;
constexpr int kRetryPauseMs = 1;
constexpr int kTcpInfoLen = 104;
constexpr int kTcpStatusUnknown = -1;  // matches no TCP state number
const char kNoCheckServer[] = "SSL_CERT_NO_CHECK_SERVER";

enum TcpState {
    kEstablished = 1,
    kSynSent = 2,
    kSynRecv = 3,
    kClose = 7,
    kCloseWait = 8,
    kListen = 10,
};

enum ConnState {
    kFailed = TCP_CONN_FAILED,
    kIdle = TCP_CONN_IDLE,
    kResolving = TCP_CONN_RESOLVING,
    kConnecting = TCP_CONN_CONNECTING,
    kConnected = TCP_CONN_CONNECTED,
    kHandshaking = TCP_CONN_HANDSHAKING,
    kSecured = TCP_CONN_SECURED,
};

list_head g_list;
pthread_mutex_t g_lock;
bool g_initialised = false;

// Each watched socket's record, and the callback waiting for room to send on
// it. Watched descriptors are below FD_SETSIZE (the loop refuses others);
// an entry is cleared before its socket is closed or handed over. Guarded
// by g_lock.
struct FdSlot {
    tcp_connection *c;
    tcp_connection_cb on_writable;
};
FdSlot g_by_fd[FD_SETSIZE];

FdSlot *slot_of(int fd) { return fd >= 0 && fd < FD_SETSIZE ? &g_by_fd[fd] : nullptr; }

void unbind_fd(tcp_connection *c) {
    FdSlot *s = slot_of(c->sock);
    if (s && s->c == c)
        *s = FdSlot{nullptr, nullptr};
}

// The loop lock, the resolver's, then ours; released in reverse. Handlers
// take them too (the loop thread already holds the first two there: they are
// recursive), so the order is the same on every path.
class ConnLock {
public:
    ConnLock() : outer_(dns_query_lock() == 0) {
        basalt_log_hold();
        pthread_mutex_lock(&g_lock);
    }
    ~ConnLock() {
        pthread_mutex_unlock(&g_lock);
        basalt_log_release();
        if (outer_)
            dns_query_unlock();
    }
    ConnLock(const ConnLock &) = delete;
    ConnLock &operator=(const ConnLock &) = delete;

private:
    bool outer_;
};

// Our lock alone, for work that touches only the records: nothing under it
// takes the loop's or the resolver's lock, so it cannot invert their order,
// and a thread that waits under it does not stop the loop's timers.
class RecordLock {
public:
    RecordLock() {
        basalt_log_hold();
        pthread_mutex_lock(&g_lock);
    }
    ~RecordLock() {
        pthread_mutex_unlock(&g_lock);
        basalt_log_release();
    }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;
};

void on_resolved(uint32_t addr, void *user);
void on_failed(void *user, int code);
void on_tick(void *arg);
void on_readable(int fd);

// Still the record of socket fd: not freed, stopped or restarted meanwhile
// (each of those clears the entry before the socket goes).
bool still_on(const tcp_connection *c, int fd) {
    FdSlot *s = slot_of(fd);
    return s && s->c == c;
}

// Records an error and reports it; the caller returns right after.
void fail(tcp_connection *c, int code) {
    c->err_code = code;
    c->state = kFailed;
    c->on_error(c);
}

void drop_registrations(tcp_connection *c) {
    if (c->sock_watch_id != -1) {
        inet_del_socket(c->sock_watch_id);
        c->sock_watch_id = -1;
    }
    if (c->timer_id != -1) {
        inet_del_timer(c->timer_id);
        c->timer_id = -1;
    }
}

void close_socket(tcp_connection *c) {
    unbind_fd(c);
    if (c->sock >= 0) {
        close(c->sock);
        c->sock = -1;
    }
}

void stop_locked(tcp_connection *c) {
    dns_query_stop(c->host, on_resolved, on_failed, c);
    if (c->ssl) {
        sslClientFree(c->ssl);
        c->ssl = nullptr;
    }
    close_socket(c);
    drop_registrations(c);
    c->connect_timeout_ms = 0;
    c->ssl_timeout_ms = 0;
    c->state = kIdle;
}

// Swaps the 100 ms supervision timer for the 1000 ms one; keeps the old one
// when the new one cannot be registered.
void slow_down_ticks(tcp_connection *c) {
    int id = inet_add_high_precision_timer(on_tick, c, kConnectedTickMs, INET_TIMER_PERIODIC);
    if (id < 0)
        return;
    inet_del_timer(c->timer_id);
    c->timer_id = id;
}

void copy_field(char *dst, const char *src) {
    memset(dst, 0, TCP_CONNECTION_TEXT_LEN);
    strncpy(dst, src, TCP_CONNECTION_TEXT_LEN - 1);
}

// Data the application has not read yet: in the socket, or already
// decrypted inside the TLS session. Without a readable callback nobody is
// told of it, so none is waited for.
bool bytes_pending(const tcp_connection *c) {
    if (!c->on_readable)
        return false;
    int queued = 0;
    if (ioctl(c->sock, FIONREAD, &queued) == 0 && queued > 0)
        return true;
    return c->ssl && SSLPending(c->ssl) > 0;
}

// After the peer's FIN the tolerance runs out only while nothing is left to
// read: a slow reader still gets the tail, then the close.
void liveness_check(tcp_connection *c) {
    int st = get_tcp_socket_status(c->sock);
    if (st == kClose || st == kListen) {
        fail(c, TCP_CONN_ERR_TCP_STATE);
    } else if (st == kCloseWait && !bytes_pending(c)) {
        if (--c->close_wait_count < 0)
            fail(c, TCP_CONN_ERR_TCP_STATE);
    }
}

// The handshake is complete: the slow ticks, then the application.
void secured(tcp_connection *c) {
    c->state = kSecured;
    slow_down_ticks(c);
    c->on_connected(c);
}

// TLS client session on the connected socket, first handshake step.
void tls_setup(tcp_connection *c) {
    bool verify = strcmp(c->ca_file, kNoCheckServer) != 0;
    SSLCtx *ctx = sslClientCtxInit(verify ? c->ca_file : nullptr, verify ? 1 : 0,
                                    c->skip_date_check);
    if (!ctx || tether_set_tls_policy(ctx, c->tls_policy) != 0) {
        SSLCtxFree(ctx);
        fail(c, TCP_CONN_ERR_TLS_SETUP);
        return;
    }
    c->ssl = sslClientInit(ctx, c->sock);
    if (!c->ssl) {
        SSLCtxFree(ctx);
        fail(c, TCP_CONN_ERR_TLS_SETUP);
        return;
    }
    if (verify && SSLCheckDomainName(c->ssl, c->host) != 1) {
        sslClientFree(c->ssl);
        c->ssl = nullptr;
        fail(c, TCP_CONN_ERR_TLS_SETUP);
        return;
    }
    c->state = kHandshaking;
    // The first step finishes the handshake when the server's answers are
    // already there each time the engine reads (the loop thread was kept
    // from running meanwhile): no readable event would come to report it.
    if (SSLConnect(c->ssl) == 1)
        secured(c);
}

void connected_step(tcp_connection *c) {
    if (c->use_ssl)
        tls_setup(c);
    else
        liveness_check(c);
}

void tick_connecting(tcp_connection *c) {
    int st = get_tcp_socket_status(c->sock);
    if (st == kEstablished || st == kSynRecv) {
        c->state = kConnected;
        if (!c->use_ssl) {
            int fd = c->sock;
            slow_down_ticks(c);
            c->on_connected(c);
            if (!still_on(c, fd) || c->state != kConnected)
                return;
        }
        connected_step(c);
    } else if (st == kSynSent) {
        c->connect_timeout_ms -= kConnectingTickMs;
        if (c->connect_timeout_ms <= 0)
            fail(c, TCP_CONN_ERR_CONNECT_TIMEOUT);
    } else {
        fail(c, TCP_CONN_ERR_TCP_STATE);
    }
}

void tick_handshaking(tcp_connection *c) {
    c->ssl_timeout_ms -= kConnectingTickMs;
    if (c->ssl_timeout_ms <= 0)
        fail(c, TCP_CONN_ERR_TLS_TIMEOUT);
    else if (get_tcp_socket_status(c->sock) != kEstablished)
        fail(c, TCP_CONN_ERR_TLS_TCP_STATE);
}

void on_tick(void *arg) {
    tcp_connection *c = static_cast<tcp_connection *>(arg);
    if (!c)
        return;
    ConnLock lock;
    switch (c->state) {
    case kConnecting: tick_connecting(c); break;
    case kConnected: connected_step(c); break;
    case kHandshaking: tick_handshaking(c); break;
    case kSecured: liveness_check(c); break;
    default: break;
    }
}

void readable_handshaking(tcp_connection *c) {
    if (SSLConnect(c->ssl) == 1) {
        secured(c);
        return;
    }
    int err = SSLGetLastError(c->ssl);
    if (err == SSL_ERR_WANT_READ || err == SSL_ERR_WANT_WRITE)
        return;
    c->ssl_err = err;
    fail(c, TCP_CONN_ERR_TLS_HANDSHAKE);
}

void serve_readable(tcp_connection *c, int fd) {
    int st = get_tcp_socket_status(fd);
    if (st == kClose || st == kListen) {
        fail(c, TCP_CONN_ERR_TCP_STATE);
        return;
    }
    if (c->state == kHandshaking) {
        readable_handshaking(c);
    } else if ((c->state == kSecured && c->use_ssl) || (c->state == kConnected && !c->use_ssl)) {
        if (c->on_readable) {
            // A closed peer keeps the socket readable (EOF) on every pass;
            // renewing the tolerance then would postpone the failure forever.
            if (st != kCloseWait)
                c->close_wait_count = kCloseWaitTolerance;
            c->on_readable(c);
        }
    }
}

// The socket can take more: the waiting callback is called once.
void serve_writable(FdSlot *s) {
    tcp_connection *c = s->c;
    tcp_connection_cb cb = s->on_writable;
    s->on_writable = nullptr;
    inet_watch_writable(c->sock_watch_id, 0);
    cb(c);
}

// The loop calls this for readability, and for room to send while a
// callback waits for it; poll tells which of the two it was.
void on_readable(int fd) {
    ConnLock lock;
    FdSlot *s = slot_of(fd);
    tcp_connection *c = s ? s->c : nullptr;
    if (!c)
        return;
    bool readable = true, writable = false;
    if (s->on_writable) {
        struct pollfd p = {fd, POLLIN | POLLOUT, 0};
        short ev = poll(&p, 1, 0) == 1 ? p.revents : 0;
        readable = (ev & (POLLIN | POLLERR | POLLHUP)) != 0;
        writable = (ev & (POLLOUT | POLLERR | POLLHUP)) != 0;
    }
    if (readable) {
        serve_readable(c, fd);
        // Its callbacks may have stopped or freed the record.
        if (!still_on(c, fd))
            return;
    }
    if (writable && s->on_writable)
        serve_writable(s);
}

void on_failed(void *user, int code) {
    tcp_connection *c = static_cast<tcp_connection *>(user);
    if (!c)
        return;
    ConnLock lock;
    fail(c, code);
}

// Steps 4-7 of a connect: on failure everything made so far is undone.
int setup_socket(tcp_connection *c, uint32_t addr) {
    int on = 1;
    if (setsockopt(c->sock, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0 ||
        setsockopt(c->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return TCP_CONN_ERR_SOCKOPT;
    c->sock_watch_id = inet_add_socket(c->sock, on_readable, nullptr, nullptr);
    if (c->sock_watch_id < 0) {
        c->sock_watch_id = -1;
        return TCP_CONN_ERR_WATCH;
    }
    g_by_fd[c->sock] = FdSlot{c, nullptr};
    c->timer_id = inet_add_high_precision_timer(on_tick, c, kConnectingTickMs, INET_TIMER_PERIODIC);
    if (c->timer_id < 0) {
        c->timer_id = -1;
        return TCP_CONN_ERR_TIMER;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(c->port));
    if (connect(c->sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0 &&
        errno != EINPROGRESS)
        return TCP_CONN_ERR_CONNECT;
    return 0;
}

void on_resolved(uint32_t addr, void *user) {
    tcp_connection *c = static_cast<tcp_connection *>(user);
    if (!c)
        return;
    ConnLock lock;
    if (addr == 0) {
        fail(c, TCP_CONN_ERR_NO_ADDRESS);
        return;
    }
    c->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->sock < 0) {
        c->sock = -1;
        fail(c, TCP_CONN_ERR_SOCKET);
        return;
    }
    sock_non_block(c->sock);
    int err = setup_socket(c, addr);
    if (err) {
        close_socket(c);
        drop_registrations(c);
        fail(c, err);
        return;
    }
    c->state = kConnecting;
}

// A tcp_recv_data call between two attempts, waiting with no lock held. A
// free of its record meanwhile marks it, so that the call ends without
// touching the record again. Guarded by g_lock; lives on the caller's stack.
struct RecvWait {
    list_head link;
    const tcp_connection *c;
    bool freed;
};
list_head g_recv_waits = {&g_recv_waits, &g_recv_waits};

void free_locked(tcp_connection *c) {
    for (list_head *p = g_recv_waits.next; p != &g_recv_waits; p = p->next) {
        RecvWait *w = reinterpret_cast<RecvWait *>(p);
        if (w->c == c)
            w->freed = true;
    }
    stop_locked(c);
    dns_query_free(c->host, on_resolved, on_failed, c);
    list_del(&c->node);
    free(c);
}

// One send of the whole buffer: the count, 0 when the socket takes nothing
// now, -1 on a failure (errno tells).
int send_once(int fd, const void *data, int len) {
    // A peer that reset the connection must cost an error code, not SIGPIPE.
    ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    return static_cast<int>(n);
}

// Up to `attempts` sends, 1 ms apart while nothing goes out: the first count
// or failure, else 0.
int send_plain(int fd, const void *data, int len, int attempts) {
    for (int i = 1;; ++i) {
        int n = send_once(fd, data, len);
        if (n != 0 || i >= attempts)
            return n;
        usleep(kRetryPauseMs * 1000);
    }
}

}  // namespace

extern "C" {

int tcp_connection_list_init(void) {
    if (g_initialised)
        return 0;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_lock, &attr);
    pthread_mutexattr_destroy(&attr);
    INIT_LIST_HEAD(&g_list);
    g_initialised = true;
    return 0;
}

tcp_connection *tcp_connection_new(const char *host, uint32_t port, int use_ssl,
                                   const char *ca_file, tcp_connection_cb on_connected,
                                   tcp_connection_cb on_readable_cb, tcp_connection_cb on_error,
                                   void *user_data) {
    if (!host || !on_connected || !on_error || (use_ssl == 1 && !ca_file) || !g_initialised)
        return nullptr;
    // A name that does not fit its field would be cut silently and then
    // resolve or verify the wrong host: refuse it.
    if (strlen(host) >= TCP_CONNECTION_TEXT_LEN ||
        (use_ssl == 1 && strlen(ca_file) >= TCP_CONNECTION_TEXT_LEN))
        return nullptr;
    ConnLock lock;
    tcp_connection *c = static_cast<tcp_connection *>(calloc(1, sizeof *c));
    if (!c) {
        basalt_log(BASALT_LOG_ERR, "memory deficiency when %s\n", "tcp_connection_new");
        return nullptr;
    }
    copy_field(c->host, host);
    if (use_ssl == 1)
        copy_field(c->ca_file, ca_file);
    c->sock = -1;
    c->sock_watch_id = -1;
    c->timer_id = -1;
    c->use_ssl = use_ssl;
    c->port = port;
    c->on_connected = on_connected;
    c->on_readable = on_readable_cb;
    c->on_error = on_error;
    c->user_data = user_data;
    list_add(&c->node, &g_list);
    return c;
}

int tcp_connection_update_callback(tcp_connection *c, tcp_connection_cb on_connected,
                                   tcp_connection_cb on_readable_cb, tcp_connection_cb on_error,
                                   void *user_data) {
    // The handlers call these two without checking, as tcp_connection_new
    // knows: a record must never hold a null one.
    if (!c || !on_connected || !on_error)
        return -1;
    ConnLock lock;
    c->on_connected = on_connected;
    c->on_readable = on_readable_cb;
    c->on_error = on_error;
    c->user_data = user_data;
    return 0;
}

int tcp_connection_start(tcp_connection *c) {
    if (!c)
        return -1;
    ConnLock lock;
    stop_locked(c);
    c->connect_timeout_ms = kBudgetMs;
    c->ssl_timeout_ms = kBudgetMs;
    c->state = kResolving;
    c->close_wait_count = kCloseWaitTolerance;
    return dns_query_start(c->host, on_resolved, on_failed, c);
}

int tcp_connection_stop(tcp_connection *c) {
    if (!c)
        return 0;
    ConnLock lock;
    stop_locked(c);
    return 0;
}

int tcp_connection_free(tcp_connection *c) {
    if (!c)
        return 0;
    ConnLock lock;
    free_locked(c);
    return 0;
}

int tcp_connection_clear_ssl_data(tcp_connection *c) {
    if (!c)
        return 0;
    ConnLock lock;
    unbind_fd(c);
    c->sock = -1;
    c->ssl = nullptr;
    free_locked(c);
    return 0;
}

void tcp_connection_ssl_skip_date_check(tcp_connection *c) {
    if (!c)
        return;
    ConnLock lock;
    c->skip_date_check = 1;
}

int tcp_connection_set_tls_policy(tcp_connection *c, int policy) {
    if (!c || (policy != TETHER_TLS_POLICY_SPEC && policy != TETHER_TLS_POLICY_MODERN))
        return -1;
    ConnLock lock;
    if (c->state != kIdle && c->state != kFailed)
        return -1;
    c->tls_policy = policy;
    return 0;
}

int tcp_send_data(tcp_connection *c, const void *data, int len) {
    if (!c || !data || len <= 0)
        return -1;
    // Waiting on the loop thread would stall every connection, timer and
    // lookup: one attempt there, and tcp_connection_wait_writable says when
    // to try again.
    int attempts = inet_on_loop_thread() ? 1 : kSendAttempts;
    if (c->use_ssl == 1)
        return c->ssl ? sslSendData(c->ssl, data, len, attempts) : -1;
    int fd = c->sock;
    if (fd < 0)
        return -1;
    return send_plain(fd, data, len, attempts);
}

int tcp_connection_wait_writable(tcp_connection *c, tcp_connection_cb on_writable) {
    if (!c || !on_writable)
        return -1;
    ConnLock lock;
    FdSlot *s = slot_of(c->sock);
    if (!s || s->c != c || inet_watch_writable(c->sock_watch_id, 1) != 0)
        return -1;
    s->on_writable = on_writable;
    return 0;
}

int tcp_recv_data(tcp_connection *c, void *buf, int size) {
    if (!c || !buf || size <= 0)
        return -1;
    // Called from any thread. Each attempt reads under our lock alone; the
    // wait between attempts holds no lock, so that the loop's handlers of
    // every connection go on meanwhile. The record is read afresh after each
    // wait: the loop may have closed its socket, the application freed it.
    RecvWait w = {};
    w.c = c;
    int n = -1;
    for (int i = 0; i < kRecvAttempts; ++i) {
        int fd;
        {
            RecordLock lock;
            if (i > 0)
                list_del(&w.link);
            if (w.freed)
                return -1;
            if (c->use_ssl == 1) {
                if (!c->ssl)
                    return -1;
                n = SSLRead(c->ssl, buf, size);
                fd = SSLGetFd(c->ssl);
            } else {
                if (c->sock < 0)
                    return -1;
                fd = c->sock;
                n = static_cast<int>(recv(fd, buf, size, 0));
            }
            if (n > 0 || i + 1 == kRecvAttempts)
                return n;
            list_add(&w.link, &g_recv_waits);
        }
        tether_io::wait_readable(fd, kRetryPauseMs);
    }
    return n;
}

int get_tcp_socket_status(int sock) {
    unsigned char info[kTcpInfoLen];
    memset(info, 0, sizeof info);
    socklen_t len = kTcpInfoLen;
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, info, &len) < 0 || len < 1)
        return kTcpStatusUnknown;
    return info[0];
}

}  // extern "C"

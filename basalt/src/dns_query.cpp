// The asynchronous resolver: one record per (host, on_resolved, on_failed,
// user), each attempt a UDP socket watched by the event loop plus a 1-second
// tick, and a cache of up to 8 addresses handed out one per start.
//
// Invariants:
//  - Public functions take the loop lock and then dns_lock; the answer
//    handler, the tick and the sweep run on the loop thread, which already
//    holds the loop lock, and take dns_lock. One order everywhere.
//  - An attempt reports at most once, and its report is the last thing done
//    with the record: a callback may free it.
//  - An answer counts only when it comes from UDP port 53 of a server that
//    was asked, with the id sent to that server, as a response to the
//    question asked, and only once per query; anything else leaves the
//    query waiting for its answer.
//  - Records are found through the indexes beside the list (dns_index.cpp):
//    new_query and forget_query keep the key index in step with the list,
//    and a socket is in the socket index exactly while an attempt holds it.
//  - Stopping an attempt deletes its timer and watcher (under the loop lock,
//    so the loop never calls them again) and closes its socket.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "basalt.h"
#include "clock_internal.h"
#include "dns_internal.h"
#include "lock_guard.h"

namespace basalt {
namespace dns {
namespace {

constexpr int kServerSlots = 3;
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kRcodeMask = 0x000f;
constexpr uint32_t kFirstOctetShift = 24;
// Datagrams taken per wake-up before the loop gets to serve the rest.
constexpr int kMaxDrainPerWake = 256;
// Asked of the kernel for each attempt's socket (it caps the value at
// net.core.rmem_max): room for a few hundred answers queued at once.
constexpr int kAnswerRcvBuf = 256 * 1024;

// Always asked besides the handler's servers, unless the handler named them.
const char *const kFallbackServers[] = {"114.114.114.114", "8.8.8.8", nullptr};

list_head g_queries;
pthread_mutex_t g_dns_lock;
pthread_mutexattr_t g_dns_lock_attr;
std::atomic<int> g_ready{0};
std::atomic<dns_server_handle> g_handler{nullptr};
std::atomic<UptimeFn> g_uptime{basalt::boot_seconds};
uint32_t g_last_servers[kServerSlots];
int g_sweep_id = -1;

// The uptime read for the answer being handed out: a start made from its
// on_resolved (a caller chaining lookups) takes the same instant instead of
// asking the kernel again. Guarded by dns_lock; 0 when none.
int g_answer_now;

int now_s() { return g_answer_now ? g_answer_now : g_uptime.load(std::memory_order_relaxed)(); }

inline Query *query_of(list_head *l) { return reinterpret_cast<Query *>(l); }

// The loop lock, then dns_lock; released in reverse. Not usable (ok() false)
// before dns_list_init.
class ResolverLock {
public:
    ResolverLock() : ok_(g_ready.load(std::memory_order_acquire) && inet_lock() == 0) {
        if (ok_)
            pthread_mutex_lock(&g_dns_lock);
    }
    ~ResolverLock() {
        if (ok_) {
            pthread_mutex_unlock(&g_dns_lock);
            inet_unlock();
        }
    }
    ResolverLock(const ResolverLock &) = delete;
    ResolverLock &operator=(const ResolverLock &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

void report_failure(dns_failed_cb on_failed, void *user, int code) {
    if (on_failed)
        on_failed(user, code);
}

bool is_usable_literal(const char *host, uint32_t *addr) {
    struct in_addr a;
    if (inet_pton(AF_INET, host, &a) != 1)
        return false;
    uint32_t first = ntohl(a.s_addr) >> kFirstOctetShift;
    if (first == 0 || first == 127 || first >= 240)
        return false;
    *addr = a.s_addr;
    return true;
}

bool cache_expired(const Query *q, int now) { return now - q->stamp >= kCacheLifetimeS; }

bool next_cached(Query *q, int now, uint32_t *addr) {
    if (q->count == 0 || q->next_index >= q->count || cache_expired(q, now))
        return false;
    *addr = q->addrs[q->next_index++];
    return true;
}

void stop_attempt(Query *q) {
    if (q->tick_id != -1) {
        inet_del_timer(q->tick_id);
        q->tick_id = -1;
    }
    if (q->sock >= 0) {
        sock_index_remove(q);
        close(q->sock);
        q->sock = -1;
    }
    if (q->watch_id != -1) {
        inet_del_socket(q->watch_id);
        q->watch_id = -1;
    }
}

// Each attempt gets a number of its own, so that the answer handler can tell
// when a callback it ran ended the attempt whose socket it is draining.
uint32_t g_attempts;

void reset_attempt(Query *q, int now) {
    q->attempt = ++g_attempts;
    q->sock = q->watch_id = q->tick_id = -1;
    q->pending = 0;
    q->next_index = q->count = 0;
    memset(q->addrs, 0, sizeof q->addrs);
    q->sent_count = 0;
    q->rejected = 0;
    q->stamp = now;
    q->ticks_left = kTicksPerAttempt;
}

Query *new_query(const char *host, dns_resolved_cb on_resolved, dns_failed_cb on_failed,
                 void *user, int now) {
    Query *q = static_cast<Query *>(calloc(1, sizeof *q));
    if (!q)
        return nullptr;
    strncpy(q->host, host, sizeof q->host - 1);
    q->question_len = dns_query_field_length(host);
    q->on_resolved = on_resolved;
    q->on_failed = on_failed;
    q->user = user;
    reset_attempt(q, now);
    list_add(&q->link, &g_queries);
    index_add(q);
    return q;
}

// Unlinks an idle record from the list and the index and frees it.
void forget_query(Query *q) {
    list_del(&q->link);
    index_remove(q);
    free(q);
}

void fail_attempt(Query *q, int code) {
    stop_attempt(q);
    report_failure(q->on_failed, q->user, code);
}

// A failed answer decides nothing while other queries are outstanding.
void answer_failed(Query *q, int code) {
    if (q->pending > 0)
        return;
    stop_attempt(q);
    if (q->count == 0)
        report_failure(q->on_failed, q->user, code);
}

bool contains(const uint32_t *set, uint32_t n, uint32_t v) {
    for (uint32_t i = 0; i < n; ++i)
        if (set[i] == v)
            return true;
    return false;
}

// Appends the new addresses of an answer to the cache in a random order, so
// that clients sharing a name spread over its addresses; returns how many.
uint32_t cache_addresses(Query *q, const uint32_t *found, int n) {
    uint32_t taken[kMaxAddrs];
    uint32_t t = 0;
    uint32_t room = kMaxAddrs - q->count;
    for (int i = 0; i < n && t < room; ++i) {
        uint32_t a = found[i];
        if (a && !contains(q->addrs, q->count, a) && !contains(taken, t, a))
            taken[t++] = a;
    }
    bool placed[kMaxAddrs] = {};
    for (uint32_t k = 0; k < t; ++k) {
        uint32_t idx = static_cast<uint32_t>(random()) % t;
        while (placed[idx])
            idx = (idx + 1) % t;
        placed[idx] = true;
        q->addrs[q->count + k] = taken[idx];
    }
    q->count += t;
    return t;
}

// The query of the attempt that a datagram from from_addr:from_port with
// this id would answer; null when it answers none (or was answered already).
SentQuery *matching_sent(Query *q, uint32_t from_addr, uint16_t from_port, uint16_t id) {
    if (from_port != kDnsPort)
        return nullptr;
    for (int i = 0; i < q->sent_count; ++i) {
        SentQuery &s = q->sent[i];
        if (s.server != 0 && s.server == from_addr && s.id == id)
            return &s;
    }
    return nullptr;
}

void on_tick(void *arg) {
    basalt::ScopedLock guard(&g_dns_lock);
    Query *q = static_cast<Query *>(arg);
    if (--q->ticks_left > 0)
        return;
    stop_attempt(q);
    // A server that sent only datagrams that were no answer is reported as
    // having answered badly rather than not at all.
    if (q->count == 0)
        report_failure(q->on_failed, q->user, q->rejected ? q->rejected : DNS_ERR_TIMEOUT);
}

// Receives one datagram for q into buf; false when nothing more is waiting
// or the receive failed (which then counts as that answer's failure).
bool receive_one(Query *q, int fd, uint8_t *buf) {
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd, buf, kRecvBufSize, 0, reinterpret_cast<struct sockaddr *>(&from),
                         &from_len);
    if (n < 0) {
        // Drained, or readiness seen for a descriptor number since reused.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
        q->pending--;
        answer_failed(q, DNS_ERR_RECV);
        return false;
    }
    uint32_t from_addr = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
    take_datagram(q, buf, static_cast<size_t>(n), from_addr, ntohs(from.sin_port));
    return true;
}

// Drains the socket: a burst of forged answers must not fill the receive
// buffer ahead of the genuine one. The drain is bounded so that a sustained
// flood still lets the loop serve everything else (the socket stays
// readable and is drained again on the next pass), and it ends with the
// attempt: a callback may have stopped, restarted or freed the query.
void on_readable(int fd) {
    basalt::ScopedLock guard(&g_dns_lock);
    Query *q = sock_index_find(fd);
    if (!q)
        return;
    uint8_t *buf = static_cast<uint8_t *>(malloc(kRecvBufSize));
    if (!buf) {
        answer_failed(q, DNS_ERR_NOMEM);
        return;
    }
    const uint32_t attempt = q->attempt;
    for (int i = 0; i < kMaxDrainPerWake && receive_one(q, fd, buf); ++i) {
        q = sock_index_find(fd);
        if (!q || q->attempt != attempt)
            break;
    }
    free(buf);
}

void sweep_locked() {
    int now = now_s();
    list_head *p, *n;
    for (p = g_queries.next, n = p->next; p != &g_queries; p = n, n = p->next) {
        Query *q = query_of(p);
        if (q->sock < 0 && (cache_expired(q, now) || q->next_index >= q->count))
            forget_query(q);
    }
}

void on_sweep(void *) {
    basalt::ScopedLock guard(&g_dns_lock);
    sweep_locked();
}

// The attempt's socket: non-blocking from the start, with room for a burst
// of answers (forged ones included) while the loop is busy elsewhere.
int open_attempt_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int size = kAnswerRcvBuf;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// The servers of an attempt in sending order: the handler's, then each
// fallback the handler did not name. Returns how many.
int attempt_servers(const uint32_t servers[kServerSlots], uint32_t out[kMaxSent]) {
    int n = 0;
    for (int i = 0; i < kServerSlots; ++i)
        if (servers[i])
            out[n++] = servers[i];
    for (const char *const *f = kFallbackServers; *f; ++f) {
        struct in_addr a;
        inet_pton(AF_INET, *f, &a);
        if (!contains(servers, kServerSlots, a.s_addr))
            out[n++] = a.s_addr;
    }
    return n;
}

// Sends every query of the attempt at once, ids from one draw of
// randomness; false when none went out.
bool send_attempt_queries(Query *q, const uint32_t servers[kServerSlots]) {
    uint32_t to[kMaxSent];
    int n = attempt_servers(servers, to);
    OutgoingQuery out[kMaxSent];
    IdSource ids = {};
    int built = 0;
    for (int i = 0; i < n; ++i) {
        if (!build_query(q->host, &ids, &out[built].pkt))
            continue;
        out[built++].server = to[i];
    }
    if (built == 0)
        return false;
    q->sock = open_attempt_socket();
    if (q->sock < 0)
        return false;
    sock_index_add(q);
    send_queries(q->sock, out, built);
    for (int i = 0; i < built; ++i) {
        if (!out[i].sent || q->sent_count >= kMaxSent)
            continue;
        q->pending++;
        q->sent[q->sent_count++] = SentQuery{out[i].server, out[i].pkt.id};
    }
    if (q->sent_count > 0)
        return true;
    sock_index_remove(q);
    close(q->sock);
    q->sock = -1;
    return false;
}

// Sends every query of the attempt and registers its socket and tick.
void begin_attempt(Query *q, const uint32_t servers[kServerSlots]) {
    if (!send_attempt_queries(q, servers)) {
        fail_attempt(q, DNS_ERR_SEND);
        return;
    }
    q->watch_id = inet_add_socket(q->sock, on_readable, nullptr, nullptr);
    if (q->watch_id < 0) {
        fail_attempt(q, DNS_ERR_WATCH);
        return;
    }
    q->tick_id = inet_add_timer(on_tick, q, 1, INET_TIMER_PERIODIC);
    if (q->tick_id < 0)
        fail_attempt(q, DNS_ERR_TICK);
}

bool ask_servers(uint32_t servers[kServerSlots]) {
    dns_server_handle handler = g_handler.load(std::memory_order_acquire);
    memset(servers, 0, sizeof(uint32_t) * kServerSlots);
    if (!handler || handler(&servers[0], &servers[1], &servers[2]) != 0)
        return false;
    return servers[0] || servers[1] || servers[2];
}

// Stops the named query's attempt silently and, with forget, frees it.
int end_query(const char *host, dns_resolved_cb on_resolved, dns_failed_cb on_failed, void *user,
              bool forget) {
    if (!host)
        return -1;
    ResolverLock lock;
    Query *q = lock.ok() ? index_find(host, on_resolved, on_failed, user) : nullptr;
    if (!q)
        return -1;
    stop_attempt(q);
    if (forget)
        forget_query(q);
    return 0;
}

}  // namespace

void take_datagram(Query *q, const uint8_t *buf, size_t len, uint32_t from_addr,
                   uint16_t from_port) {
    if (len < 2)
        return;  // too short to carry an id: nobody's answer
    uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    SentQuery *sent = matching_sent(q, from_addr, from_port, id);
    if (!sent)
        return;
    // Only a response to the question asked is the server's answer: anything
    // else with its id and address (a guess at the id, a stray datagram) is
    // set aside and the real answer still awaited (RFC 5452, section 9.1).
    uint16_t flags =
        len >= static_cast<size_t>(kHeaderLen) ? static_cast<uint16_t>(buf[2] << 8 | buf[3]) : 0;
    bool failed = flags & kRcodeMask;
    if (!(flags & kFlagResponse) || !question_matches(buf, len, q->host)) {
        q->rejected = (failed || !(flags & kFlagResponse)) ? DNS_ERR_RESPONSE : DNS_ERR_NO_ADDRESS;
        return;
    }
    sent->server = 0;  // a second answer to the same query is not a new answer
    q->pending--;
    if (failed) {
        answer_failed(q, DNS_ERR_RESPONSE);
        return;
    }
    uint32_t found[kMaxAddrs];
    bool intact;
    int n = parse_answers(buf, len, q->question_len, found, kMaxAddrs, &intact);
    // The cache lives an hour from the answer that last added to it.
    int now = 0;
    if (intact && cache_addresses(q, found, n) > 0)
        q->stamp = now = now_s();
    if (!intact || q->count == 0) {
        answer_failed(q, DNS_ERR_NO_ADDRESS);
        return;
    }
    if (q->pending <= 0)
        stop_attempt(q);
    uint32_t addr;
    if (q->next_index != 0 || !next_cached(q, now ? now : now_s(), &addr))
        return;
    int outer = g_answer_now;
    g_answer_now = now;
    q->on_resolved(addr, q->user);  // may free q
    g_answer_now = outer;
}

void set_uptime_source(UptimeFn fn) {
    g_uptime.store(fn ? fn : basalt::boot_seconds, std::memory_order_relaxed);
}

void sweep_now() {
    ResolverLock lock;
    if (lock.ok())
        sweep_locked();
}

}  // namespace dns
}  // namespace basalt

using namespace basalt::dns;

extern "C" {

int dns_list_init(void) {
    if (g_ready.load(std::memory_order_acquire) || inet_lock() != 0)
        return 0;
    if (!g_ready.load(std::memory_order_relaxed)) {
        INIT_LIST_HEAD(&g_queries);
        pthread_mutexattr_init(&g_dns_lock_attr);
        pthread_mutexattr_settype(&g_dns_lock_attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&g_dns_lock, &g_dns_lock_attr);
        g_sweep_id = inet_add_timer(on_sweep, nullptr, kSweepIntervalS, INET_TIMER_PERIODIC);
        g_ready.store(1, std::memory_order_release);
    }
    inet_unlock();
    return 0;
}

int register_get_dns_server_handle(dns_server_handle handler) {
    g_handler.store(handler, std::memory_order_release);
    return 0;
}

int dns_query_start(const char *host, dns_resolved_cb on_resolved, dns_failed_cb on_failed,
                    void *user) {
    if (!host || !on_resolved || strnlen(host, DNS_HOST_MAX) >= DNS_HOST_MAX) {
        report_failure(on_failed, user, DNS_ERR_BAD_ARGS);
        return 0;
    }
    uint32_t literal;
    if (is_usable_literal(host, &literal)) {
        on_resolved(literal, user);
        return 0;
    }
    ResolverLock lock;
    uint32_t servers[kServerSlots];
    if (!lock.ok() || !ask_servers(servers)) {
        if (lock.ok())
            memset(g_last_servers, 0, sizeof g_last_servers);
        report_failure(on_failed, user, DNS_ERR_NO_SERVER);
        return 0;
    }
    bool changed = memcmp(servers, g_last_servers, sizeof g_last_servers) != 0;
    memcpy(g_last_servers, servers, sizeof g_last_servers);
    int now = now_s();
    Query *q = index_find(host, on_resolved, on_failed, user);
    if (!q) {
        q = new_query(host, on_resolved, on_failed, user, now);
        if (!q) {
            report_failure(on_failed, user, DNS_ERR_NOMEM);
            return 0;
        }
    } else {
        uint32_t addr;
        if (!changed && next_cached(q, now, &addr)) {
            on_resolved(addr, user);
            return 0;
        }
        stop_attempt(q);
        reset_attempt(q, now);
    }
    begin_attempt(q, servers);
    return 0;
}

int dns_query_stop(const char *host, dns_resolved_cb on_resolved, dns_failed_cb on_failed,
                   void *user) {
    return end_query(host, on_resolved, on_failed, user, false);
}

int dns_query_free(const char *host, dns_resolved_cb on_resolved, dns_failed_cb on_failed,
                   void *user) {
    return end_query(host, on_resolved, on_failed, user, true);
}

int dns_query_lock(void) {
    if (!g_ready.load(std::memory_order_acquire) || inet_lock() != 0)
        return -1;
    pthread_mutex_lock(&g_dns_lock);
    return 0;
}

int dns_query_unlock(void) {
    if (!g_ready.load(std::memory_order_acquire))
        return -1;
    pthread_mutex_unlock(&g_dns_lock);
    inet_unlock();
    return 0;
}

}  // extern "C"

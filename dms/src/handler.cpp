// Endpoints: subscriptions, neighbour discovery and dispatch.
//
// Invariants:
// - The send lock guards both lists, their counts and send_buf; the log lock
//   guards log_buf and is always taken before the send lock.
// - A handler is open exactly when fd >= 0; fd is stored only once it is
//   bound, so attach, detach and destroy all ask dms_is_open().
// - Callbacks run with no lock held. While one runs its entry is busy and
//   stays linked; detaching it waits, except from inside that very callback,
//   where the entry is only marked and the dispatcher frees it on return.
// - A round of dms_send visits every subscribed neighbour whatever failed
//   before; neighbours that keep failing sit out (counted in suspended)
//   until a datagram from them arrives.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dms_internal.h"

namespace {

const network_module &net = g_network_module;

constexpr int kRcvBufBytes = 131072;
constexpr int kSendTimeoutMs = 10;
constexpr useconds_t kDetachPollUs = 10000;
constexpr int kOverrunRetries = 2;
// A neighbour whose sends failed this many times in a row is left out of
// rounds (probed instead, see probe_left_out) until it is heard from again.
constexpr uint32_t kSuspendAfterFailures = 3;
// After an overflow the table is rebuilt from the answers to a probe; until
// this long after the probe a send that reached nobody may have missed
// endpoints that have not answered yet.
constexpr int64_t kRebuildWindowUs = 1000000;

// The send lock for one scope, with the gaps a dispatch or a wait needs.
class SendLock {
public:
    explicit SendLock(dms_handler *h) : m_(h->mutex) { net.send_mutex_lock(m_); }
    ~SendLock() {
        if (held_)
            net.send_mutex_unlock(m_);
    }
    void release() {
        net.send_mutex_unlock(m_);
        held_ = false;
    }
    void retake() {
        net.send_mutex_lock(m_);
        held_ = true;
    }
    SendLock(const SendLock &) = delete;
    SendLock &operator=(const SendLock &) = delete;

private:
    pthread_mutex_t *m_;
    bool held_ = true;
};

class LogLock {
public:
    explicit LogLock(dms_handler *h) : m_(h->log_mutex) { net.send_mutex_lock(m_); }
    ~LogLock() { net.send_mutex_unlock(m_); }
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// The list links are the records' first members.
dms_event *as_event(list_head *p) { return reinterpret_cast<dms_event *>(p); }
dms_neighbor *as_neighbor(list_head *p) { return reinterpret_cast<dms_neighbor *>(p); }

bool is_reserved(uint32_t mid) { return mid <= DMS_MID_RESERVED_MAX; }

uint32_t wire_len(const void *payload, uint32_t len) { return DMS_MSG_LEN(payload ? len : 0); }

// Helpers report in the name of the public function that called them.
__attribute__((format(printf, 3, 4))) void report_at(const char *func, int line,
                                                      const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    basalt_log(BASALT_LOG_ERR, "[%s()]:[%d]: %s", func, line, text);
}

// The argument checks shared by attaching and detaching.
int check_subscription(const char *func, int line, dms_handler *h, uint32_t mid, dms_event_cb cb) {
    if (!h || !cb) {
        report_at(func, line, "params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    if (dms_is_open(h) && is_reserved(mid)) {
        report_at(func, line, "mid %d is reserved.\n", static_cast<int>(mid));
        return DMS_ERR_RESERVED;
    }
    return 0;
}

bool payload_too_long(const char *func, int line, uint32_t len) {
    if (len <= DMS_MAX_PAYLOAD)
        return false;
    report_at(func, line, "mlen %d is longer than %d\n", static_cast<int>(len), DMS_MAX_PAYLOAD);
    return true;
}

// One message to one endpoint from buf; the caller holds buf's lock.
int pack_and_send(const char *func, int line, dms_handler *h, uint8_t *buf, int sock,
                  uint32_t mid, const void *payload, uint32_t len, uint32_t dst) {
    int rc = dms_pack_msg(buf, h->id, mid, payload, len, dst);
    if (rc == 0)
        rc = g_network_module.network_send(sock, buf, wire_len(payload, len), dst, 0, h->id);
    if (rc != 0)
        report_at(func, line, "msg mid(%d) mlen(%d) send failed\n", static_cast<int>(mid),
                  static_cast<int>(len));
    return rc;
}

// A fresh message must not look like the one already in the buffer (the
// re-addressing test of packing), and its reserved bytes must be zero.
void clear_header(uint8_t *buf) { memset(buf, 0, DMS_HDR_LEN); }

dms_event *find_event(dms_handler *h, uint32_t mid, dms_event_cb cb) {
    for (list_head *p = h->events.next; p != &h->events; p = p->next) {
        dms_event *e = as_event(p);
        if (!e->detached && e->mid == mid && e->cb == cb)
            return e;
    }
    return nullptr;
}

bool subscribes(dms_handler *h, uint32_t mid) {
    for (list_head *p = h->events.next; p != &h->events; p = p->next)
        if (!as_event(p)->detached && as_event(p)->mid == mid)
            return true;
    return false;
}

dms_neighbor *find_neighbor(dms_handler *h, uint32_t id) {
    for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next)
        if (as_neighbor(p)->id == id)
            return as_neighbor(p);
    return nullptr;
}

bool neighbor_subscribes(dms_handler *h, uint32_t mid) {
    for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next)
        if (dms_neighbor_find_mid(as_neighbor(p), mid))
            return true;
    return false;
}

bool left_out(const dms_neighbor *n) { return n->failures >= kSuspendAfterFailures; }

void free_neighbor(dms_handler *h, dms_neighbor *n) {
    if (left_out(n))
        h->suspended--;
    list_del(&n->link);
    free(n->mids);
    free(n);
    h->neighbor_count--;
}

void forget_neighbors(dms_handler *h) {
    while (!list_empty(&h->neighbors))
        free_neighbor(h, as_neighbor(h->neighbors.next));
}

// Mids of the live subscriptions within [lo, hi], newest first, in a new
// array (null with *count 0 when there are none). Caller holds the send lock.
bool collect_mids(dms_handler *h, uint32_t lo, uint32_t hi, uint32_t **out, uint32_t *count) {
    uint32_t n = 0;
    for (list_head *p = h->events.next; p != &h->events; p = p->next)
        if (!as_event(p)->detached && as_event(p)->mid >= lo && as_event(p)->mid <= hi)
            n++;
    *out = nullptr;
    *count = 0;
    if (n == 0)
        return true;
    uint32_t *mids = static_cast<uint32_t *>(malloc(n * sizeof *mids));
    if (!mids)
        return false;
    uint32_t i = 0;
    for (list_head *p = h->events.next; p != &h->events; p = p->next)
        if (!as_event(p)->detached && as_event(p)->mid >= lo && as_event(p)->mid <= hi)
            mids[i++] = as_event(p)->mid;
    *out = mids;
    *count = n;
    return true;
}

bool collect_mids_locked(dms_handler *h, uint32_t lo, uint32_t hi, uint32_t **out,
                         uint32_t *count) {
    SendLock lock(h);
    return collect_mids(h, lo, hi, out, count);
}

// An unbound netlink socket is bound by the kernel at its first send, to the
// process id when that port is free. Process ids and endpoint ids share one
// range, so a send-only socket could take the port that another endpoint
// (the log collector's 5000, say) needs later, and that endpoint could then
// not be opened. The two send-only sockets therefore take ports of their own,
// derived from the endpoint id and above the range of endpoint ids; only if
// that port is taken (ids of 2^30 and more) is the kernel left to choose.
constexpr uint32_t kSenderPortBase = 0x80000000u;

uint32_t sender_port(uint32_t id, uint32_t which) {
    return kSenderPortBase | ((id << 1) & ~kSenderPortBase) | which;
}

int bind_sender(int sock, uint32_t id, uint32_t which) {
    if (net.network_bind(sock, sender_port(id, which), 0) == 0)
        return 0;
    return net.network_bind(sock, 0, 0);
}

void close_if_open(int32_t *fd) {
    if (*fd >= 0)
        net.network_release(*fd);
    *fd = -1;
}

dms_handler *abandon(dms_handler *h, int unbound_fd) {
    if (unbound_fd >= 0)
        net.network_release(unbound_fd);
    dms_destroy_handler(h);
    return nullptr;
}

// A receive queue overflow loses datagrams: advertises and leaves, and the
// probes of newcomers that were owed an answer. Once the queue is drained
// (answers sent into a full queue would be lost too) the handler starts over
// as at creation: it forgets its table, advertises and probes, and rebuilds
// the table from the answers.
void resync_neighbors(dms_handler *h) {
    h->resync_pending = false;
    {
        SendLock lock(h);
        forget_neighbors(h);
        h->rebuild_until_us = ozmo_get_us() + kRebuildWindowUs;
    }
    dms_advertise(h);
    dms_send_reserved(h, DMS_MID_PROBE, nullptr, 0);
}

// Caller holds the send lock.
void note_send(dms_handler *h, dms_neighbor *n, int rc) {
    if (rc == 0) {
        n->failures = 0;
    } else if (++n->failures == kSuspendAfterFailures) {
        h->suspended++;
    }
}

// A datagram from a left-out neighbour shows it reads again. Caller holds
// the send lock.
void heard_from(dms_handler *h, uint32_t id) {
    if (h->suspended == 0)
        return;
    dms_neighbor *n = find_neighbor(h, id);
    if (n && left_out(n)) {
        n->failures = 0;
        h->suspended--;
    }
}

// A left-out neighbour gets a probe in place of each message, sent without
// waiting for room. If the probe finds room, the neighbour reads again: it
// is back at once and gets the message too. Otherwise the message is
// skipped, and any datagram from it (its answer to a probe that got in)
// brings it back later.
bool probe_left_out(dms_handler *h, dms_neighbor *n) {
    alignas(4) uint8_t probe[DMS_MSG_LEN(0)] = {};
    if (dms_pack_msg(probe, h->id, DMS_MID_PROBE, nullptr, 0, n->id) != 0 ||
        network_send_flags(h->fd, probe, sizeof probe, n->id, 0, h->id, MSG_DONTWAIT) != 0)
        return false;
    n->failures = 0;
    h->suspended--;
    return true;
}

// Caller holds the send lock.
bool table_incomplete(dms_handler *h) {
    if (h->rebuild_until_us == 0)
        return false;
    if (ozmo_get_us() < h->rebuild_until_us)
        return true;
    h->rebuild_until_us = 0;
    return false;
}

struct Reach {
    int count = 0;                  // endpoints the message reached
    bool table_incomplete = false;  // a send reaching nobody may have missed some
};

// One message to every neighbour that subscribes to mid, newest first, from
// the send buffer; the caller holds the send lock. The first packing builds
// the message, each later one re-addresses it and updates its CRC from the
// previous one. Returns the first failure; a left-out neighbour counts as one.
int send_round(dms_handler *h, uint32_t mid, const void *payload, uint32_t len, Reach *reach) {
    const uint32_t total = wire_len(payload, len);
    uint32_t factor = 0;
    bool built = false;
    int first_error = 0;
    clear_header(h->send_buf);
    for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next) {
        dms_neighbor *nb = as_neighbor(p);
        if (!dms_neighbor_find_mid(nb, mid))
            continue;
        int rc = DMS_ERR_FAIL;
        if (!left_out(nb) || probe_left_out(h, nb)) {
            if (!built) {
                if (int packed = dms_pack_msg(h->send_buf, h->id, mid, payload, len, nb->id))
                    return packed;
                built = true;
            } else {
                if (factor == 0)
                    factor = dms_crc_readdress_factor(total);
                dms_msg_readdress(h->send_buf, nb->id, factor);
            }
            rc = net.network_send(h->fd, h->send_buf, total, nb->id, 0, h->id);
            note_send(h, nb, rc);
            reach->count += rc == 0;
        }
        if (first_error == 0)
            first_error = rc;
    }
    if (reach->count == 0)
        reach->table_incomplete = table_incomplete(h);
    return first_error;
}

// The checks of a send by mid, local delivery, then (routed mids) the round
// over the neighbours.
int deliver(const char *func, int line, dms_handler *h, uint32_t mid, const void *payload,
            uint32_t len, Reach *reach) {
    if (!h)
        return DMS_ERR_PARAM;
    if (payload_too_long(func, line, len))
        return DMS_ERR_LENGTH;
    bool local;
    {
        SendLock lock(h);
        local = subscribes(h, mid);
    }
    if (local) {
        if (dms_sendto(h, h->ls_fd, mid, payload, len, h->id) != 0) {
            report_at(func, line, "send local failed.\n");
            return DMS_ERR_FAIL;
        }
        reach->count++;
    }
    if (mid > DMS_MID_ROUTED_MAX)
        return 0;
    SendLock lock(h);
    return send_round(h, mid, payload, len, reach);
}

// While the collector is congested (a log message timed out) log messages go
// out without waiting; those that find no room are dropped, and the first
// that goes through ends the congestion. Every message that could not be
// sent is counted. Caller holds the log lock.
int send_log(dms_handler *h, int sock, uint32_t mid, const void *payload, uint32_t len,
             uint32_t dst) {
    const int flags = h->log_congested ? MSG_DONTWAIT : 0;
    int rc = dms_pack_msg(h->log_buf, h->id, mid, payload, len, dst);
    if (rc == 0) {
        rc = network_send_flags(sock, h->log_buf, wire_len(payload, len), dst, 0, h->id, flags);
        if (rc == 0) {
            h->log_congested = false;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            h->log_congested = true;
        h->log_dropped++;
    }
    if (!flags || rc != DMS_ERR_FAIL)
        report_at("dms_log_sendto", __LINE__, "msg mid(%d) mlen(%d) send failed\n",
                  static_cast<int>(mid), static_cast<int>(len));
    return rc;
}

}  // namespace

extern "C" {

dms_handler *dms_handler_alloc(uint32_t id) {
    dms_handler *h = static_cast<dms_handler *>(calloc(1, sizeof(dms_handler)));
    if (!h) {
        DMS_PRINT("dms_handler malloc fail.\n");
        return nullptr;
    }
    h->fd = h->ls_fd = h->log_fd = -1;
    h->id = id;
    INIT_LIST_HEAD(&h->events);
    INIT_LIST_HEAD(&h->neighbors);
    if (net.init_mutex(&h->mutex) != 0) {
        DMS_PRINT("dms init mutex fail.\n");
        return abandon(h, -1);
    }
    if (net.init_mutex(&h->log_mutex) != 0) {
        DMS_PRINT("dms init log_mutex fail.\n");
        return abandon(h, -1);
    }
    if (dms_attach_event(h, DMS_MID_PROBE, dms_probe_cb) != 0 ||
        dms_attach_event(h, DMS_MID_ADVERTISE, dms_advertise_cb) != 0 ||
        dms_attach_event(h, DMS_MID_LEAVE, dms_delete_neighbor) != 0)
        return abandon(h, -1);
    h->recv_buf = static_cast<uint8_t *>(malloc(DMS_MAX_MSG_LEN));
    if (!h->recv_buf) {
        DMS_PRINT("dms receive buffer alloc fail.\n");
        return abandon(h, -1);
    }
    return h;
}

// Id 0 is the broadcast address of reserved messages, and binding port 0
// would make the kernel choose another port: no endpoint can have it.
DMS_API dms_handler *dms_create_handler(uint32_t id) {
    if (id == 0) {
        DMS_PRINT("params sanity check failed.\n");
        return nullptr;
    }
    dms_handler *h = dms_handler_alloc(id);
    if (!h)
        return nullptr;
    int fd = net.network_init();
    if (fd < 0) {
        DMS_PRINT("sock_create_netlink fail.\n");
        return abandon(h, -1);
    }
    h->ls_fd = net.network_init();
    if (h->ls_fd < 0) {
        DMS_PRINT("create local send sock fail.\n");
        return abandon(h, fd);
    }
    h->log_fd = net.network_init();
    if (h->log_fd < 0) {
        DMS_PRINT("create log send sock fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_rcvbuf(fd, kRcvBufBytes) != 0) {
        DMS_PRINT("fd sock_set_rcvbuf fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_nonblocking(fd) != 0) {
        DMS_PRINT("fd sock set_non_blocking fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_sndtimeo(fd, kSendTimeoutMs) != 0) {
        DMS_PRINT("fd sock_set_sndtimeo fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_sndtimeo(h->ls_fd, kSendTimeoutMs) != 0) {
        DMS_PRINT("ls_fd sock_set_sndtimeo fail.\n");
        return abandon(h, fd);
    }
    if (net.network_set_sndtimeo(h->log_fd, kSendTimeoutMs) != 0) {
        DMS_PRINT("log_fd sock_set_sndtimeo fail.\n");
        return abandon(h, fd);
    }
    if (net.network_bind(fd, id, h->groups) != 0)
        return abandon(h, fd);
    if (bind_sender(h->ls_fd, id, 0) != 0 || bind_sender(h->log_fd, id, 1) != 0)
        return abandon(h, fd);
    h->fd = fd;
    dms_advertise(h);
    dms_send_reserved(h, DMS_MID_PROBE, nullptr, 0);
    return h;
}

DMS_API void dms_destroy_handler(dms_handler *h) {
    if (!h)
        return;
    if (dms_is_open(h))
        dms_send_reserved(h, DMS_MID_LEAVE, nullptr, 0);
    close_if_open(&h->fd);
    close_if_open(&h->ls_fd);
    close_if_open(&h->log_fd);
    free(h->recv_buf);
    while (!list_empty(&h->events)) {
        list_head *p = h->events.next;
        list_del(p);
        free(as_event(p));
    }
    forget_neighbors(h);
    if (h->mutex)
        net.destroy_mutex(&h->mutex);
    if (h->log_mutex)
        net.destroy_mutex(&h->log_mutex);
    free(h);
}

DMS_API int dms_attach_event(dms_handler *h, uint32_t mid, dms_event_cb cb) {
    if (int rc = check_subscription(__func__, __LINE__, h, mid, cb))
        return rc;
    {
        SendLock lock(h);
        if (find_event(h, mid, cb)) {
            DMS_PRINT("callback for mid(%d) exists.\n", static_cast<int>(mid));
            return DMS_ERR_EXISTS;
        }
        dms_event *e = static_cast<dms_event *>(calloc(1, sizeof(dms_event)));
        if (!e) {
            DMS_PRINT("msg handlers is full.\n");
            return DMS_ERR_NOMEM;
        }
        e->mid = mid;
        e->cb = cb;
        list_add(&e->link, &h->events);
        h->event_count++;
        if (mid >= 1 && mid <= DMS_MID_RESERVED_MAX)
            h->groups |= 1u << (mid - 1);
    }
    if (dms_is_open(h))
        dms_advertise(h);
    return 0;
}

DMS_API int dms_detach_event(dms_handler *h, uint32_t mid, dms_event_cb cb) {
    if (int rc = check_subscription(__func__, __LINE__, h, mid, cb))
        return rc;
    {
        SendLock lock(h);
        dms_event *e;
        // Looked up again after every wait: another thread may detach it too.
        while ((e = find_event(h, mid, cb)) && e->busy > 0 &&
               !pthread_equal(e->dispatcher, pthread_self())) {
            lock.release();
            usleep(kDetachPollUs);
            lock.retake();
        }
        if (e) {
            DMS_INFO("detach msg[%u] handler[%p]\n", static_cast<unsigned>(mid),
                      reinterpret_cast<void *>(cb));
            h->event_count--;
            if (e->busy > 0) {
                e->detached = true;  // its own callback: freed when it returns
            } else {
                list_del(&e->link);
                free(e);
            }
        } else {
            DMS_PRINT("handler->id[%u] msg[%u] handler[%p] not found!\n",
                      static_cast<unsigned>(h->id), static_cast<unsigned>(mid),
                      reinterpret_cast<void *>(cb));
        }
    }
    if (dms_is_open(h))
        dms_advertise(h);
    return 0;
}

int dms_send_reserved(dms_handler *h, uint32_t mid, const void *payload, uint32_t len) {
    if (!h)
        return DMS_ERR_PARAM;
    // Mid 0 has no group bit to broadcast on.
    if (mid == 0 || mid > DMS_MID_RESERVED_MAX) {
        DMS_PRINT("can't use reserved interface to send unicast mid[%d].\n", static_cast<int>(mid));
        return DMS_ERR_PARAM;
    }
    SendLock lock(h);
    clear_header(h->send_buf);
    int rc = dms_pack_msg(h->send_buf, h->id, mid, payload, len, 0);
    if (rc != 0)
        return rc;
    return net.network_send(h->fd, h->send_buf, wire_len(payload, len), 0, 1u << (mid - 1), h->id);
}

int dms_advertise(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    uint32_t *mids;
    uint32_t n;
    if (!collect_mids_locked(h, 0, UINT32_MAX, &mids, &n)) {
        DMS_PRINT("dms_advertise():Send failed, no memory.\n");
        return DMS_ERR_NOMEM;
    }
    if (n == 0)
        return 0;
    int rc = dms_send_reserved(h, DMS_MID_ADVERTISE, mids, n * sizeof *mids);
    free(mids);
    return rc;
}

int dms_advertise_cb(dms_handler *h, void *payload, uint32_t len, uint32_t sender) {
    uint32_t n = len / sizeof(uint32_t);
    if (!h || !payload || n == 0) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    uint32_t *mids = static_cast<uint32_t *>(malloc(n * sizeof *mids));
    if (!mids)
        return DMS_ERR_NOMEM;
    memcpy(mids, payload, n * sizeof *mids);
    for (uint32_t i = 0; i < n; ++i) {
        if (mids[i] == 0) {
            DMS_PRINT("dms_advertise_cb():Add neighbor failed, invalid format.\n");
            free(mids);
            return DMS_ERR_FORMAT;
        }
    }
    SendLock lock(h);
    dms_neighbor *nb = find_neighbor(h, sender);
    if (nb) {
        free(nb->mids);
    } else {
        nb = static_cast<dms_neighbor *>(calloc(1, sizeof(dms_neighbor)));
        if (!nb) {
            free(mids);
            return DMS_ERR_NOMEM;
        }
        nb->id = sender;
        list_add(&nb->link, &h->neighbors);
        h->neighbor_count++;
    }
    nb->mids = mids;
    nb->mid_count = n;
    return 0;
}

int dms_probe_cb(dms_handler *h, void *, uint32_t, uint32_t sender) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    uint32_t *mids;
    uint32_t n;
    if (!collect_mids_locked(h, DMS_MID_RESERVED_MAX + 1, DMS_MID_ROUTED_MAX, &mids, &n)) {
        DMS_PRINT("dms_probe_cb():Send failed, no memory.\n");
        return DMS_ERR_NOMEM;
    }
    if (n == 0)
        return 0;
    int rc = dms_sendto(h, h->fd, DMS_MID_ADVERTISE, mids, n * sizeof *mids, sender);
    free(mids);
    return rc;
}

int dms_delete_neighbor(dms_handler *h, void *, uint32_t, uint32_t sender) {
    if (!h) {
        DMS_PRINT("params sanity check failed\n");
        return DMS_ERR_PARAM;
    }
    SendLock lock(h);
    dms_neighbor *nb = find_neighbor(h, sender);
    if (!nb)
        return DMS_ERR_FAIL;
    free_neighbor(h, nb);
    return 0;
}

int dms_neighbor_find_mid(const dms_neighbor *n, uint32_t mid) {
    if (!n || mid == 0) {
        DMS_PRINT("dms_neighbor_find_mid: params sanity check failed\n");
        return 0;
    }
    for (uint32_t i = 0; i < n->mid_count; ++i)
        if (n->mids[i] == mid)
            return 1;
    return 0;
}

DMS_API int dms_send(dms_handler *h, uint32_t mid, const void *payload, uint32_t len) {
    Reach reach;
    int rc = deliver(__func__, __LINE__, h, mid, payload, len, &reach);
    if (rc == 0 && reach.table_incomplete)
        return DMS_ERR_NOBODY;
    return rc;
}

DMS_API int dms_send_count(dms_handler *h, uint32_t mid, const void *payload, uint32_t len) {
    Reach reach;
    int rc = deliver(__func__, __LINE__, h, mid, payload, len, &reach);
    if (rc != 0)
        return rc;
    return reach.count > 0 ? reach.count : DMS_ERR_NOBODY;
}

DMS_API int dms_sendto(dms_handler *h, int sock, uint32_t mid, const void *payload, uint32_t len,
                       uint32_t dst) {
    if (!h)
        return DMS_ERR_PARAM;
    if (payload_too_long(__func__, __LINE__, len))
        return DMS_ERR_LENGTH;
    SendLock lock(h);
    clear_header(h->send_buf);
    return pack_and_send(__func__, __LINE__, h, h->send_buf, sock, mid, payload, len, dst);
}

DMS_API int dms_log_sendto(dms_handler *h, int sock, uint32_t mid, const void *payload,
                           uint32_t len, uint32_t dst) {
    if (!h)
        return DMS_ERR_PARAM;
    if (payload_too_long(__func__, __LINE__, len))
        return DMS_ERR_LENGTH;
    LogLock log_lock(h);
    clear_header(h->log_buf);
    if (mid <= DMS_MID_ROUTED_MAX) {
        SendLock lock(h);
        if (!neighbor_subscribes(h, mid))
            return 0;  // nobody listens: nothing to send
    }
    return send_log(h, sock, mid, payload, len, dst);
}

DMS_API uint32_t dms_log_dropped(dms_handler *h) {
    if (!h)
        return 0;
    LogLock log_lock(h);
    return h->log_dropped;
}

DMS_API int dms_receive(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    uint32_t len = 0;
    uint32_t sender = 0;
    for (int overruns = 0;; ++overruns) {
        if (net.network_receive(h->fd, h->recv_buf, DMS_MAX_MSG_LEN, &len, &sender) == 0)
            break;
        if (errno == ENOBUFS && overruns < kOverrunRetries) {
            h->overruns++;
            h->resync_pending = true;
            continue;  // the datagrams still queued are intact
        }
        if (errno == EAGAIN && h->resync_pending)
            resync_neighbors(h);
        return DMS_ERR_RECV;
    }
    return dms_dispatch(h, len, sender);
}

int dms_dispatch(dms_handler *h, uint32_t len, uint32_t sender) {
    if (len > DMS_MAX_MSG_LEN) {
        DMS_PRINT("receive message len beyond maxlen.\n");
        return DMS_ERR_LENGTH;
    }
    int rc = dms_msg_sanity_check(h->recv_buf, len);
    if (rc != 0) {
        DMS_PRINT("msg sanity check fail.\n");
        return rc;
    }
    dms_msg_hdr hdr;
    memcpy(&hdr, h->recv_buf, sizeof hdr);
    uint8_t *payload = h->recv_buf + DMS_HDR_LEN;
    SendLock lock(h);
    heard_from(h, sender);
    list_head *p = h->events.next;
    while (p != &h->events) {
        dms_event *e = as_event(p);
        if (e->mid == hdr.mid && !e->detached) {
            e->busy++;
            e->dispatcher = pthread_self();
            dms_event_cb cb = e->cb;
            lock.release();
            cb(h, payload, hdr.msg_len, sender);
            lock.retake();
            e->busy--;
        }
        p = p->next;
        if (e->detached && e->busy == 0) {
            list_del(&e->link);
            free(e);
        }
    }
    return 0;
}

// What a tool needs to tell its user whether a send would reach anyone.
DMS_API int dms_subscriber_count(dms_handler *h, uint32_t mid) {
    if (!h)
        return DMS_ERR_PARAM;
    SendLock lock(h);
    int count = subscribes(h, mid) ? 1 : 0;
    // Above the routed range dms_send serves the handler itself only; no
    // neighbour advertises a reserved mid.
    if (mid > DMS_MID_RESERVED_MAX && mid <= DMS_MID_ROUTED_MAX)
        for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next)
            count += dms_neighbor_find_mid(as_neighbor(p), mid);
    return count;
}

// The header's source id of the message being dispatched, which the
// transport's sender port is not (an autobound socket gets a kernel id).
DMS_API int dms_message_source(dms_handler *h, const void *payload, uint32_t *src) {
    if (!h || !src || !h->recv_buf || payload != h->recv_buf + DMS_HDR_LEN)
        return DMS_ERR_PARAM;
    dms_msg_hdr hdr;
    memcpy(&hdr, h->recv_buf, sizeof hdr);
    *src = hdr.src;
    return 0;
}

DMS_API int dms_get_uid(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    return static_cast<int>(h->id);
}

DMS_API int dms_get_sockfd(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    return h->fd;
}

DMS_API int dms_get_log_sockfd(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    return h->log_fd;
}

}  // extern "C"

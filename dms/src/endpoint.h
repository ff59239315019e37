// Pieces the endpoint sources share: the handler's two locks, the list
// casts, the argument checks and reports, and the routines one source offers
// the others (the subscriptions, the neighbour table, the sends).
//
// Invariants:
// - The send lock guards both lists, their counts and send_frame; the log
//   lock guards log_frame and is always taken before the send lock.
// - A handler is open exactly when fd >= 0; fd is stored only once it is
//   bound, so attach, detach and destroy all ask dms_is_open().
#pragma once

#include <string.h>

#include "dms_internal.h"

namespace bus {

extern const network_module &net;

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
inline dms_event *as_event(list_head *p) { return reinterpret_cast<dms_event *>(p); }
inline dms_neighbor *as_neighbor(list_head *p) { return reinterpret_cast<dms_neighbor *>(p); }

inline bool is_reserved(uint32_t mid) { return mid <= DMS_MID_RESERVED_MAX; }

inline uint32_t wire_len(const void *payload, uint32_t len) {
    return DMS_MSG_LEN(payload ? len : 0);
}

// A fresh message must not look like the one already in the buffer (the
// re-addressing test of packing), and its reserved bytes must be zero.
inline void clear_header(uint8_t *buf) { memset(buf, 0, DMS_HDR_LEN); }

// Helpers report in the name of the public function that called them.
__attribute__((format(printf, 3, 4))) void report_at(const char *func, int line,
                                                      const char *fmt, ...);

// Subscriptions (dispatch.cpp); the caller holds the send lock.
bool subscribes(dms_handler *h, uint32_t mid);
// Mids of the live subscriptions within [lo, hi], newest first, in a new
// array (null with *count 0 when there are none).
bool collect_mids(dms_handler *h, uint32_t lo, uint32_t hi, uint32_t **out, uint32_t *count);
bool collect_mids_locked(dms_handler *h, uint32_t lo, uint32_t hi, uint32_t **out,
                         uint32_t *count);

// The neighbour table (neighbors.cpp); the caller holds the send lock
// unless said otherwise.
dms_neighbor *find_neighbor(dms_handler *h, uint32_t id);
bool neighbor_subscribes(dms_handler *h, uint32_t mid);
bool left_out(const dms_neighbor *n);
// The table and the former list, freed.
void forget_neighbors(dms_handler *h);
// After a send to n that gave rc.
void note_send(dms_handler *h, dms_neighbor *n, int rc);
// A datagram from endpoint id arrived.
void heard_from(dms_handler *h, uint32_t id);
// Whether a left-out neighbour reads again; brings it back if so.
bool probe_left_out(dms_handler *h, dms_neighbor *n);
// Drops n when err says its port has no socket (its endpoint is gone).
bool drop_if_gone(dms_handler *h, dms_neighbor *n, int err);
// Neighbours that subscribe to mid, with those known before an overflow
// while the table is rebuilt.
int neighbors_subscribed(dms_handler *h, uint32_t mid);
// Those known before an overflow alone.
int former_subscribed(dms_handler *h, uint32_t mid);
// Probes every neighbour once per ageing period and drops those that left
// the last probes unanswered.
void age_neighbors(dms_handler *h);
// The clock of the ageing rounds, in microseconds.
int64_t age_clock_us();
// Once an overflowed queue is drained: forget the table, advertise and
// probe (takes the send lock itself).
void resync_neighbors(dms_handler *h);

}  // namespace bus

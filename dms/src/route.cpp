// Routing and fan-out: sends by mid to the handler itself and to every
// neighbour that advertised the mid, sends to one endpoint, log messages and
// the reserved broadcasts.
//
// Invariant: a round of dms_send visits every subscribed neighbour whatever
// failed before; neighbours that keep failing sit out (see neighbors.cpp).
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "endpoint.h"

namespace bus {

namespace {

bool payload_too_long(const char *func, int line, uint32_t len) {
    if (len <= DMS_MAX_PAYLOAD)
        return false;
    report_at(func, line, "mlen %d is longer than %d\n", static_cast<int>(len), DMS_MAX_PAYLOAD);
    return true;
}

// One message to one endpoint from the frame's message (zeroed, or holding
// the previous message); the caller holds the frame's lock when it is
// shared.
int pack_and_send(const char *func, int line, dms_handler *h, uint8_t *frame, int sock,
                  uint32_t mid, const void *payload, uint32_t len, uint32_t dst) {
    int rc = dms_pack_msg(frame + kNetlinkHdrLen, h->id, mid, payload, len, dst);
    if (rc == 0)
        rc = network_send_frame(sock, frame, wire_len(payload, len), dst, 0, h->id, 0);
    if (rc != 0)
        report_at(func, line, "msg mid(%d) mlen(%d) send failed\n", static_cast<int>(mid),
                  static_cast<int>(len));
    return rc;
}

bool is_routed(uint32_t mid) { return mid > DMS_MID_RESERVED_MAX && mid <= DMS_MID_ROUTED_MAX; }

// The subscribers of mid a send by mid is measured against; the caller
// holds the send lock. Above the routed range dms_send serves the handler
// itself only; no neighbour advertises a reserved mid.
int known_subscribers(dms_handler *h, uint32_t mid) {
    int count = subscribes(h, mid) ? 1 : 0;
    if (is_routed(mid))
        count += neighbors_subscribed(h, mid);
    return count;
}

// What a send by mid achieved, against the subscribers known when it began.
struct Tally {
    int known = 0;    // subscribers known at the start
    int reached = 0;  // endpoints the message reached
    int gone = 0;     // neighbours found without a socket, dropped
    // The round adds the neighbours it visits to known: the same ones
    // known_subscribers would count, found in the one walk of the table.
    bool round_counts = false;
};

// One message in the send buffer: packed for its first addressee, then
// re-addressed for each later one, its CRC updated from the previous one.
class Outgoing {
public:
    Outgoing(dms_handler *h, uint32_t mid, const void *payload, uint32_t len)
        : h_(h), mid_(mid), payload_(payload), len_(len), total_(wire_len(payload, len)) {
        clear_header(h->send_frame.msg);
    }
    int address(uint32_t dst) {
        if (!built_) {
            int rc = dms_pack_msg(h_->send_frame.msg, h_->id, mid_, payload_, len_, dst);
            built_ = rc == 0;
            return rc;
        }
        if (factor_ == 0)
            factor_ = dms_crc_readdress_factor(total_);
        dms_msg_readdress(h_->send_frame.msg, dst, factor_);
        return 0;
    }
    uint32_t total() const { return total_; }
    // Sends the message as it is addressed now.
    int send(int sock, uint32_t dst, int flags) {
        return network_send_frame(sock, dms_frame_bytes(&h_->send_frame), total_, dst,
                                  0, h_->id, flags);
    }

private:
    dms_handler *h_;
    uint32_t mid_;
    const void *payload_;
    uint32_t len_;
    uint32_t total_;
    uint32_t factor_ = 0;
    bool built_ = false;
};

// The handler's own copy goes through its queue like any other, and never
// waits for room: a handler that does not receive misses it, and nobody
// else does.
int send_local(const char *func, int line, dms_handler *h, Outgoing *out, Tally *t) {
    if (int rc = out->address(h->id))
        return rc;
    if (out->send(h->ls_fd, h->id, MSG_DONTWAIT) == 0)
        t->reached++;
    else
        report_at(func, line, "send local failed.\n");
    return 0;
}

// One message to every neighbour that subscribes to mid, newest first, from
// the send buffer. A left-out neighbour is probed instead (see
// probe_left_out); one found gone is dropped.
int send_round(dms_handler *h, uint32_t mid, Outgoing *out, Tally *t) {
    for (list_head *p = h->neighbors.next, *next; p != &h->neighbors; p = next) {
        next = p->next;
        dms_neighbor *nb = as_neighbor(p);
        if (!dms_neighbor_find_mid(nb, mid))
            continue;
        t->known += t->round_counts;
        if (left_out(nb) && !probe_left_out(h, nb)) {
            t->gone += drop_if_gone(h, nb, errno);
            continue;  // still no room: it misses this one
        }
        if (int packed = out->address(nb->id))
            return packed;
        int rc = out->send(h->fd, nb->id, 0);
        if (rc != 0 && drop_if_gone(h, nb, errno)) {
            t->gone++;
            continue;
        }
        note_send(h, nb, rc);
        t->reached += rc == 0;
    }
    return 0;
}

// The checks of a send by mid, then under the send lock (every send here
// is one that does not wait) local delivery and, for routed mids, the round
// over the neighbours.
int deliver(const char *func, int line, dms_handler *h, uint32_t mid, const void *payload,
            uint32_t len, Tally *t) {
    if (!h)
        return DMS_ERR_PARAM;
    if (payload_too_long(func, line, len))
        return DMS_ERR_LENGTH;
    SendLock lock(h);
    age_neighbors(h);
    const bool local = subscribes(h, mid);
    t->round_counts = is_routed(mid);
    t->known = (local ? 1 : 0) + (t->round_counts ? former_subscribed(h, mid) : 0);
    Outgoing out(h, mid, payload, len);
    if (local)
        if (int rc = send_local(func, line, h, &out, t))
            return rc;
    if (mid > DMS_MID_ROUTED_MAX)
        return 0;
    return send_round(h, mid, &out, t);
}

// While the collector is congested (a log message timed out) log messages go
// out without waiting; those that find no room are dropped, and the first
// that goes through ends the congestion. Every message that could not be
// sent is counted. Caller holds the log lock.
int send_log(dms_handler *h, int sock, uint32_t mid, const void *payload, uint32_t len,
             uint32_t dst) {
    const int flags = h->log_congested ? MSG_DONTWAIT : 0;
    int rc = dms_pack_msg(h->log_frame.msg, h->id, mid, payload, len, dst);
    if (rc == 0) {
        rc = network_send_frame(sock, dms_frame_bytes(&h->log_frame),
                                wire_len(payload, len), dst, 0, h->id, flags);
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

}  // namespace bus

using namespace bus;

extern "C" {

int dms_send_reserved(dms_handler *h, uint32_t mid, const void *payload, uint32_t len) {
    if (!h)
        return DMS_ERR_PARAM;
    // Mid 0 has no group bit to broadcast on.
    if (mid == 0 || mid > DMS_MID_RESERVED_MAX) {
        DMS_PRINT("can't use reserved interface to send unicast mid[%d].\n", static_cast<int>(mid));
        return DMS_ERR_PARAM;
    }
    SendLock lock(h);
    clear_header(h->send_frame.msg);
    int rc = dms_pack_msg(h->send_frame.msg, h->id, mid, payload, len, 0);
    if (rc != 0)
        return rc;
    return network_send_frame(h->fd, dms_frame_bytes(&h->send_frame),
                              wire_len(payload, len), 0, 1u << (mid - 1), h->id, 0);
}

DMS_API int dms_send(dms_handler *h, uint32_t mid, const void *payload, uint32_t len) {
    Tally t;
    if (int rc = deliver(__func__, __LINE__, h, mid, payload, len, &t))
        return rc;
    if (t.reached >= t.known - t.gone)
        return 0;
    return t.reached == 0 ? DMS_ERR_NOBODY : DMS_ERR_PARTIAL;
}

DMS_API int dms_send_count(dms_handler *h, uint32_t mid, const void *payload, uint32_t len) {
    Tally t;
    if (int rc = deliver(__func__, __LINE__, h, mid, payload, len, &t))
        return rc;
    return t.reached > 0 ? t.reached : DMS_ERR_NOBODY;
}

// The main socket never waits for room, so its sends may use the send
// buffer under the send lock. Any other socket may wait (the send-only ones
// up to their time-out): its message is packed into a buffer of this call's
// own and sent with no lock held, so the receiving thread and the other
// senders never wait behind it.
DMS_API int dms_sendto(dms_handler *h, int sock, uint32_t mid, const void *payload, uint32_t len,
                       uint32_t dst) {
    if (!h)
        return DMS_ERR_PARAM;
    if (payload_too_long(__func__, __LINE__, len))
        return DMS_ERR_LENGTH;
    if (sock == h->fd) {
        SendLock lock(h);
        clear_header(h->send_frame.msg);
        return pack_and_send(__func__, __LINE__, h, dms_frame_bytes(&h->send_frame),
                             sock, mid, payload, len, dst);
    }
    uint8_t *frame = static_cast<uint8_t *>(calloc(1, dms_nl_space(wire_len(payload, len))));
    if (!frame)
        return DMS_ERR_NOMEM;
    int rc = pack_and_send(__func__, __LINE__, h, frame, sock, mid, payload, len, dst);
    free(frame);
    return rc;
}

DMS_API int dms_log_sendto(dms_handler *h, int sock, uint32_t mid, const void *payload,
                           uint32_t len, uint32_t dst) {
    if (!h)
        return DMS_ERR_PARAM;
    if (payload_too_long(__func__, __LINE__, len))
        return DMS_ERR_LENGTH;
    LogLock log_lock(h);
    clear_header(h->log_frame.msg);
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

// What a tool needs to tell its user whether a send would reach anyone.
DMS_API int dms_subscriber_count(dms_handler *h, uint32_t mid) {
    if (!h)
        return DMS_ERR_PARAM;
    SendLock lock(h);
    return known_subscribers(h, mid);
}

}  // extern "C"

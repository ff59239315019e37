// Routing and fan-out: sends by mid to the handler itself and to every
// neighbour that advertised the mid, sends to one endpoint, log messages and
// the reserved broadcasts.
//
// Invariant: a round of dms_send visits every subscribed neighbour whatever
// failed before; neighbours that keep failing sit out (see neighbors.cpp).
#include <errno.h>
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
    clear_header(h->send_buf);
    int rc = dms_pack_msg(h->send_buf, h->id, mid, payload, len, 0);
    if (rc != 0)
        return rc;
    return net.network_send(h->fd, h->send_buf, wire_len(payload, len), 0, 1u << (mid - 1), h->id);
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

}  // extern "C"

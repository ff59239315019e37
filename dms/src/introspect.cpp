// What a tool on the bus needs to tell its user: whether a send would reach
// anyone, and which endpoint a received message names as its source.
#include <string.h>

#include "dms_internal.h"

namespace {

bool has_mid(const dms_neighbor *n, uint32_t mid) {
    for (uint32_t i = 0; i < n->mid_count; ++i)
        if (n->mids[i] == mid)
            return true;
    return false;
}

bool self_subscribes(const dms_handler *h, uint32_t mid) {
    for (const list_head *p = h->events.next; p != &h->events; p = p->next) {
        const dms_event *e = reinterpret_cast<const dms_event *>(p);
        if (!e->detached && e->mid == mid)
            return true;
    }
    return false;
}

}  // namespace

DMS_API int dms_subscriber_count(dms_handler *h, uint32_t mid) {
    if (!h)
        return DMS_ERR_PARAM;
    const network_module &net = g_network_module;
    net.send_mutex_lock(h->mutex);
    int count = self_subscribes(h, mid) ? 1 : 0;
    // Above the routed range dms_send serves the handler itself only.
    if (mid <= DMS_MID_ROUTED_MAX)
        for (const list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next)
            count += has_mid(reinterpret_cast<const dms_neighbor *>(p), mid) ? 1 : 0;
    net.send_mutex_unlock(h->mutex);
    return count;
}

DMS_API int dms_message_source(dms_handler *h, const void *payload, uint32_t *src) {
    if (!h || !src || !h->recv_buf || payload != h->recv_buf + DMS_HDR_LEN)
        return DMS_ERR_PARAM;
    dms_msg_hdr hdr;
    memcpy(&hdr, h->recv_buf, sizeof hdr);
    *src = hdr.src;
    return 0;
}

// The neighbour table: what the other endpoints advertised, who left, who is
// left out of rounds for failing, and the rebuild after a lost datagram.
//
// Invariants:
// - Every entry, its mid array and suspended are guarded by the send lock.
// - A neighbour whose sends failed kSuspendAfterFailures times in a row sits
//   out of rounds (counted in suspended) until a datagram from it arrives or
//   a probe in place of a message finds room.
#include <stdlib.h>
#include <sys/socket.h>

#include "endpoint.h"

namespace bus {

namespace {

// A neighbour whose sends failed this many times in a row is left out of
// rounds (probed instead, see probe_left_out) until it is heard from again.
constexpr uint32_t kSuspendAfterFailures = 3;
// After an overflow the table is rebuilt from the answers to a probe; until
// this long after the probe a send that reached nobody may have missed
// endpoints that have not answered yet.
constexpr int64_t kRebuildWindowUs = 1000000;

void free_neighbor(dms_handler *h, dms_neighbor *n) {
    if (left_out(n))
        h->suspended--;
    list_del(&n->link);
    free(n->mids);
    free(n);
    h->neighbor_count--;
}

}  // namespace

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

void forget_neighbors(dms_handler *h) {
    while (!list_empty(&h->neighbors))
        free_neighbor(h, as_neighbor(h->neighbors.next));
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

void note_send(dms_handler *h, dms_neighbor *n, int rc) {
    if (rc == 0) {
        n->failures = 0;
    } else if (++n->failures == kSuspendAfterFailures) {
        h->suspended++;
    }
}

// A datagram from a left-out neighbour shows it reads again.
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

bool table_incomplete(dms_handler *h) {
    if (h->rebuild_until_us == 0)
        return false;
    if (ozmo_get_us() < h->rebuild_until_us)
        return true;
    h->rebuild_until_us = 0;
    return false;
}

}  // namespace bus

using namespace bus;

extern "C" {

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

}  // extern "C"

// The neighbour table: what the other endpoints advertised, who left, who is
// left out of rounds for failing, who is gone or silent, and the rebuild
// after a lost datagram; and the answers to probes.
//
// Invariants:
// - Every entry, its mid array, suspended, the former list and the probe
//   budgets are guarded by the send lock.
// - A neighbour whose sends failed kSuspendAfterFailures times in a row sits
//   out of rounds (counted in suspended) until a datagram from it arrives or
//   a probe in place of a message finds room.
// - The former list (entries known before an overflow) and the table hold
//   no id in common: an entry heard from again leaves the former list.
// - The table holds at most DMS_NEIGHBOR_MAX entries.
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include "endpoint.h"

namespace bus {

namespace {

// A neighbour whose sends failed this many times in a row is left out of
// rounds (probed instead, see probe_left_out) until it is heard from again.
constexpr uint32_t kSuspendAfterFailures = 3;
// After an overflow the table is rebuilt from the answers to a probe; until
// this long after the probe the entries known before it that have not
// answered yet still count as subscribers a send may have missed.
constexpr int64_t kRebuildWindowUs = 1000000;

constexpr int64_t kProbeAnswerIntervalUs = 1000000 / DMS_PROBE_ANSWERS_PER_SEC;

void free_entry(dms_neighbor *n) {
    list_del(&n->link);
    free(n->mids);
    free(n);
}

void free_neighbor(dms_handler *h, dms_neighbor *n) {
    if (left_out(n))
        h->suspended--;
    free_entry(n);
    h->neighbor_count--;
    h->table_full_told = false;
}

dms_neighbor *find_in(list_head *list, uint32_t id) {
    for (list_head *p = list->next; p != list; p = p->next)
        if (as_neighbor(p)->id == id)
            return as_neighbor(p);
    return nullptr;
}

int count_subscribed(list_head *list, uint32_t mid) {
    int n = 0;
    for (list_head *p = list->next; p != list; p = p->next)
        n += dms_neighbor_find_mid(as_neighbor(p), mid);
    return n;
}

void forget_former(dms_handler *h) {
    while (!list_empty(&h->former))
        free_entry(as_neighbor(h->former.next));
}

// The entries known before the overflow stop counting once the rebuild's
// answers are in.
void expire_former(dms_handler *h) {
    if (h->rebuild_until_us == 0 || ozmo_get_us() < h->rebuild_until_us)
        return;
    h->rebuild_until_us = 0;
    forget_former(h);
}

int send_probe(dms_handler *h, uint32_t dst) {
    alignas(4) uint8_t frame[kNetlinkHdrLen + DMS_MSG_LEN(0)] = {};
    if (dms_pack_msg(frame + kNetlinkHdrLen, h->id, DMS_MID_PROBE, nullptr, 0, dst) != 0)
        return -1;
    return network_send_frame(h->fd, frame, DMS_MSG_LEN(0), dst, 0, h->id, MSG_DONTWAIT);
}

// The entry that has left the most ageing probes unanswered (the oldest of
// equals), or null when every entry answered.
dms_neighbor *stalest(dms_handler *h) {
    dms_neighbor *worst = nullptr;
    for (list_head *p = h->neighbors.next; p != &h->neighbors; p = p->next) {
        dms_neighbor *n = as_neighbor(p);
        if (n->unanswered > 0 && (!worst || n->unanswered >= worst->unanswered))
            worst = n;
    }
    return worst;
}

// Room for one more entry: the stalest one gives way, or the newcomer is
// refused.
bool make_room(dms_handler *h, uint32_t newcomer) {
    if (h->neighbor_count < DMS_NEIGHBOR_MAX)
        return true;
    if (dms_neighbor *n = stalest(h)) {
        free_neighbor(h, n);
        return true;
    }
    if (!h->table_full_told) {
        h->table_full_told = true;
        DMS_PRINT("neighbor table full (%d entries): advertise from %u ignored\n",
                  DMS_NEIGHBOR_MAX, static_cast<unsigned>(newcomer));
    }
    return false;
}

dms_probe_budget *budget_of(dms_handler *h, uint32_t id) {
    dms_probe_budget *oldest = &h->probe_budget[0];
    for (dms_probe_budget &b : h->probe_budget) {
        if (b.id == id)
            return &b;
        if (b.next_us < oldest->next_us)
            oldest = &b;
    }
    oldest->id = id;
    oldest->next_us = 0;
    return oldest;
}

// Whether a probe from sender may be answered now: a burst of answers, then
// one per interval.
bool may_answer_probe(dms_handler *h, uint32_t sender) {
    dms_probe_budget *b = budget_of(h, sender);
    int64_t now = ozmo_get_us();
    int64_t start = b->next_us > now ? b->next_us : now;
    if (start - now > (DMS_PROBE_ANSWER_BURST - 1) * kProbeAnswerIntervalUs)
        return false;
    b->next_us = start + kProbeAnswerIntervalUs;
    return true;
}

}  // namespace

bool drop_if_gone(dms_handler *h, dms_neighbor *n, int err) {
    if (err != ECONNREFUSED)
        return false;
    DMS_INFO("neighbor[%u] has no socket any more: dropped\n", static_cast<unsigned>(n->id));
    free_neighbor(h, n);
    return true;
}

int former_subscribed(dms_handler *h, uint32_t mid) {
    expire_former(h);
    return count_subscribed(&h->former, mid);
}

int neighbors_subscribed(dms_handler *h, uint32_t mid) {
    return count_subscribed(&h->neighbors, mid) + former_subscribed(h, mid);
}

// Every send and every receive asks whether a round is due, so the clock is
// read per message; the periods are seconds, and the kernel's tick clock
// serves them at a fraction of the cost of the precise one.
int64_t age_clock_us() {
    timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void age_neighbors(dms_handler *h) {
    if (!dms_is_open(h))
        return;
    int64_t now = age_clock_us();
    if (now < h->next_age_us)
        return;
    h->next_age_us = now + h->age_period_us;
    for (list_head *p = h->neighbors.next, *next; p != &h->neighbors; p = next) {
        next = p->next;
        dms_neighbor *n = as_neighbor(p);
        if (n->unanswered >= DMS_NEIGHBOR_AGE_PROBES) {
            DMS_INFO("neighbor[%u] answered no probe: dropped\n", static_cast<unsigned>(n->id));
            free_neighbor(h, n);
        } else if (send_probe(h, n->id) == 0) {
            n->unanswered++;
        } else {
            drop_if_gone(h, n, errno);  // a full queue: its port is held, it stays
        }
    }
}

dms_neighbor *find_neighbor(dms_handler *h, uint32_t id) { return find_in(&h->neighbors, id); }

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
    forget_former(h);
}

// A receive queue overflow loses datagrams: advertises and leaves, and the
// probes of newcomers that were owed an answer. Once the queue is drained
// (answers sent into a full queue would be lost too) the handler starts over
// as at creation: it forgets its table, advertises and probes, and rebuilds
// the table from the answers. Until they are in, the entries it knew count
// as subscribers a send may have missed (the former list).
void resync_neighbors(dms_handler *h) {
    h->resync_pending = false;
    {
        SendLock lock(h);
        while (!list_empty(&h->neighbors)) {
            dms_neighbor *n = as_neighbor(h->neighbors.next);
            if (left_out(n))
                h->suspended--;
            n->failures = n->unanswered = 0;
            list_move_tail(&n->link, &h->former);
            h->neighbor_count--;
        }
        h->table_full_told = false;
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
    if (send_probe(h, n->id) != 0)
        return false;
    n->failures = 0;
    h->suspended--;
    return true;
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
        if (!make_room(h, sender)) {
            free(mids);
            return DMS_ERR_FAIL;
        }
        nb = static_cast<dms_neighbor *>(calloc(1, sizeof(dms_neighbor)));
        if (!nb) {
            free(mids);
            return DMS_ERR_NOMEM;
        }
        nb->id = sender;
        list_add(&nb->link, &h->neighbors);
        h->neighbor_count++;
        if (dms_neighbor *former = find_in(&h->former, sender))
            free_entry(former);
    }
    nb->mids = mids;
    nb->mid_count = n;
    nb->unanswered = 0;
    return 0;
}

int dms_probe_cb(dms_handler *h, void *, uint32_t, uint32_t sender) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    uint32_t *mids;
    uint32_t n;
    bool collected;
    {
        SendLock lock(h);
        if (!may_answer_probe(h, sender))
            return 0;
        collected = collect_mids(h, DMS_MID_RESERVED_MAX + 1, DMS_MID_ROUTED_MAX, &mids, &n);
    }
    if (!collected) {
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
    if (dms_neighbor *former = find_in(&h->former, sender))
        free_entry(former);  // not a subscriber a send may miss any more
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

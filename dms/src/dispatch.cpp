// Subscriptions and dispatch: attaching and detaching callbacks, receiving
// one datagram, checking its sender and running the callbacks of its mid.
//
// Invariant: callbacks run with no lock held. While one runs its entry is
// busy and stays linked; detaching it waits, except from inside that very
// callback, where the entry is only marked and the dispatcher frees it on
// return.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include "endpoint.h"

namespace bus {

namespace {

constexpr useconds_t kDetachPollUs = 10000;
constexpr int kOverrunRetries = 2;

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

dms_event *find_event(dms_handler *h, uint32_t mid, dms_event_cb cb) {
    for (list_head *p = h->events.next; p != &h->events; p = p->next) {
        dms_event *e = as_event(p);
        if (!e->detached && e->mid == mid && e->cb == cb)
            return e;
    }
    return nullptr;
}

// Whether the sender check takes a datagram from cred; counts and (the
// first time) reports the ones it refuses.
bool sender_allowed(dms_handler *h, const dms_sender_cred &cred) {
    SendLock lock(h);
    uint32_t count = h->allowed_count.load(std::memory_order_relaxed);
    if (count == 0)
        return true;
    for (uint32_t i = 0; cred.known && i < count; ++i)
        if (h->allowed_uids[i] == cred.uid)
            return true;
    if (h->sender_dropped++ == 0) {
        if (cred.known)
            DMS_PRINT("datagram from uid %u refused by the sender check\n",
                      static_cast<unsigned>(cred.uid));
        else
            DMS_PRINT("datagram without sender credentials refused by the sender check\n");
    }
    return false;
}

}  // namespace

bool subscribes(dms_handler *h, uint32_t mid) {
    for (list_head *p = h->events.next; p != &h->events; p = p->next)
        if (!as_event(p)->detached && as_event(p)->mid == mid)
            return true;
    return false;
}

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

}  // namespace bus

using namespace bus;

extern "C" {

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

DMS_API int dms_receive(dms_handler *h) {
    if (!h) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    uint32_t len = 0;
    uint32_t sender = 0;
    dms_sender_cred cred = {false, 0};
    // With the check off the datagram is taken without credentials or lock.
    const bool checked = h->allowed_count.load(std::memory_order_acquire) != 0;
    for (int overruns = 0;; ++overruns) {
        if (network_receive_frame(h->fd, h->recv_frame, &len, &sender, checked ? &cred : nullptr) ==
            0)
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
    // Turned on while this datagram came in: it is checked too, and without
    // credentials refused.
    if ((checked || h->allowed_count.load(std::memory_order_acquire) != 0) &&
        !sender_allowed(h, cred))
        return DMS_ERR_FAIL;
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
    age_neighbors(h);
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

DMS_API int dms_set_allowed_uids(dms_handler *h, const uid_t *uids, uint32_t count) {
    if (!h || (count > 0 && !uids) || count > DMS_ALLOWED_UIDS_MAX) {
        DMS_PRINT("params sanity check failed.\n");
        return DMS_ERR_PARAM;
    }
    SendLock lock(h);
    // The kernel reports credentials only once asked; a datagram already
    // queued carries them too.
    if (count > 0 && !h->credentials_asked && dms_is_open(h))
        h->credentials_asked = network_pass_credentials(h->fd) == 0;
    for (uint32_t i = 0; i < count; ++i)
        h->allowed_uids[i] = uids[i];
    h->allowed_count.store(count, std::memory_order_release);
    return 0;
}

DMS_API uint32_t dms_sender_dropped(dms_handler *h) {
    if (!h)
        return 0;
    SendLock lock(h);
    return h->sender_dropped;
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

}  // extern "C"

// Media ring buffer: one producer, many consumers, units read in place.
//
// Invariants:
//  - The registry lock guards the registry, every ring's `readers` and the
//    decision to free a ring; a ring's own lock guards its slots, its
//    `write_index` and its callback lists. No function holds both.
//  - `alive` is cleared under the registry lock and read under the ring's
//    lock, so it is accessed atomically; the memory stays valid for as long
//    as a consumer is attached, which is what makes the late read safe.
//  - Unit data never wraps: each unit is one range [offset, offset + len).
//    A reservation never overlaps a valid, held unit; it invalidates every
//    other slot it overlaps before the producer writes there.
//  - Nothing is allocated after create except callback registrations.
#include <stddef.h>
#include <stdlib.h>
#include <time.h>

#include "basalt.h"
#include "lock_guard.h"

// Record sizes on the 32-bit target (4-byte pointers) and on a 64-bit host.
constexpr size_t ilp32_or_lp64(size_t ilp32, size_t lp64) { return sizeof(void *) == 4 ? ilp32 : lp64; }

static_assert(sizeof(ringbuffer_slot) == 20, "slot record is five 32-bit words");
static_assert(offsetof(ringbuffer, slots) == sizeof(ringbuffer),
              "the slot array follows the header in the same block");
static_assert(sizeof(ringbuffer_cb_node) == ilp32_or_lp64(16, 32),
              "registration: two links, a function and its argument");
static_assert(sizeof(ringbuffer_empty_buffer) == ilp32_or_lp64(12, 16),
              "empty-buffer descriptor: data pointer, len, offset");
static_assert(sizeof(ringbuffer_unit) == ilp32_or_lp64(16, 24) &&
                  offsetof(ringbuffer_unit, index) == ilp32_or_lp64(12, 20),
              "unit descriptor: len, data pointer, timestamp, index");
static_assert(sizeof(ringbuffer_reader) == ilp32_or_lp64(12, 16),
              "consumer handle: ring pointer, seq, index");

namespace {

list_head g_rings = {&g_rings, &g_rings};
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;

inline ringbuffer *ring_of(list_head *l) { return reinterpret_cast<ringbuffer *>(l); }
inline ringbuffer_cb_node *node_of(list_head *l) { return reinterpret_cast<ringbuffer_cb_node *>(l); }

bool is_alive(const ringbuffer *rb) { return __atomic_load_n(&rb->alive, __ATOMIC_ACQUIRE) != 0; }

ringbuffer *find_ring(int key) {
    for (list_head *p = g_rings.next; p != &g_rings; p = p->next)
        if (ring_of(p)->key == key)
            return ring_of(p);
    return nullptr;
}

void free_callbacks(list_head *list) {
    for (list_head *p = list->next, *n; p != list; p = n) {
        n = p->next;
        free(p);
    }
}

void free_ring(ringbuffer *rb) {
    free_callbacks(&rb->push_cbs);
    free_callbacks(&rb->latest_cbs);
    pthread_mutex_destroy(&rb->lock);
    free(rb->data);
    free(rb);
}

// The overlap rule also covers zero-length units: such a unit at o counts as
// overlapping [start, end) when start <= o <= end, so it is invalidated when
// a reservation lands on it.
bool overlaps(const ringbuffer_slot &s, uint32_t start, uint32_t end) {
    const uint32_t o = s.offset, e = s.offset + s.len;
    return (o >= start || e > start) && (o < end || e <= end);
}

const ringbuffer_slot *pinned_in(const ringbuffer *rb, uint32_t start, uint32_t end) {
    for (uint32_t i = 0; i < rb->slot_count; ++i) {
        const ringbuffer_slot &s = rb->slots[i];
        if (s.valid && s.holds && s.len && overlaps(s, start, end))
            return &s;
    }
    return nullptr;
}

void invalidate(ringbuffer *rb, uint32_t start, uint32_t end) {
    for (uint32_t i = 0; i < rb->slot_count; ++i)
        if (overlaps(rb->slots[i], start, end))
            rb->slots[i].valid = 0;
}

// Finds room for count bytes after the newest unit, sliding past held units
// and wrapping to offset 0 at most once. Caller holds the ring's lock.
int place(ringbuffer *rb, uint32_t count, uint32_t *start_out) {
    const ringbuffer_slot &latest = rb->slots[rb->write_index];
    uint32_t start = (latest.offset + latest.len) % rb->size;
    bool wrapped = false;
    for (;;) {
        if (rb->size - start < count) {
            if (wrapped)
                return RB_ERR_NO_SPACE;
            start = 0;
            wrapped = true;
        }
        const ringbuffer_slot *pin = pinned_in(rb, start, start + count);
        if (!pin)
            break;
        start = pin->offset + pin->len;  // strictly beyond start: the search ends
    }
    invalidate(rb, start, start + count);
    *start_out = start;
    return 0;
}

void fill_unit(const ringbuffer *rb, uint16_t index, ringbuffer_unit *out) {
    const ringbuffer_slot &s = rb->slots[index];
    out->len = s.len;
    out->data = rb->data + s.offset;
    out->timestamp = s.timestamp;
    out->index = index;
}

// Pins the unit in slot index for the caller. Caller holds the ring's lock.
void hold(ringbuffer *rb, uint16_t index, ringbuffer_unit *out) {
    ++rb->slots[index].holds;
    fill_unit(rb, index, out);
}

uint32_t next_seq(uint32_t seq) { return (seq + 1) % RINGBUFFER_SEQ_MODULUS; }

struct Registration {
    ringbuffer_cb cb;
    void *arg;
};

int add_callback(ringbuffer *rb, list_head ringbuffer::*list, size_t limit, ringbuffer_cb cb,
                 void *arg) {
    if (!rb || !cb)
        return -1;
    basalt::ScopedLock guard(&rb->lock);
    list_head *head = &(rb->*list);
    size_t n = 0;
    for (list_head *p = head->next; p != head; p = p->next, ++n)
        if (node_of(p)->cb == cb)
            return -1;
    if (n >= limit)
        return -1;
    auto *node = static_cast<ringbuffer_cb_node *>(malloc(sizeof(ringbuffer_cb_node)));
    if (!node)
        return -1;
    node->cb = cb;
    node->arg = arg;
    list_add(&node->link, head);
    return 0;
}

int remove_callback(ringbuffer *rb, list_head ringbuffer::*list, ringbuffer_cb cb) {
    if (!rb || !cb)
        return -1;
    basalt::ScopedLock guard(&rb->lock);
    list_head *head = &(rb->*list);
    for (list_head *p = head->next; p != head; p = p->next) {
        if (node_of(p)->cb == cb) {
            list_del(p);
            free(p);
            return 0;
        }
    }
    return -1;
}

// Copies the latest registrations so that they can run after the lock is
// released, immune to a concurrent unregister. Caller holds the ring's lock.
size_t snapshot_latest(ringbuffer *rb, Registration *out) {
    size_t n = 0;
    for (list_head *p = rb->latest_cbs.next; p != &rb->latest_cbs && n < RINGBUFFER_MAX_LATEST_CBS;
         p = p->next)
        out[n++] = {node_of(p)->cb, node_of(p)->arg};
    return n;
}

// Get next and get current: the shared checks, then pick() with the ring's
// lock held.
template <typename Pick>
int get_at_cursor(ringbuffer_reader *reader, ringbuffer_unit *out, Pick pick) {
    if (!reader || !out || !reader->rb)
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    basalt::ScopedLock guard(&rb->lock);
    if (!is_alive(rb))
        return RB_ERR_DESTROYED;
    if (reader->index >= rb->slot_count)
        return RB_ERR_PARAM;
    return pick(rb);
}

}  // namespace

extern "C" {

ringbuffer *ringbuffer_create(int key, unsigned int size, unsigned int count) {
    if (size == 0 || count == 0 || count > RINGBUFFER_MAX_SLOTS)
        return nullptr;
    basalt::ScopedLock guard(&registry_lock);
    if (find_ring(key))
        return nullptr;
    auto *rb = static_cast<ringbuffer *>(calloc(1, sizeof(ringbuffer) + count * sizeof(ringbuffer_slot)));
    if (!rb)
        return nullptr;
    rb->data = static_cast<uint8_t *>(calloc(1, size));
    if (!rb->data) {
        free(rb);
        return nullptr;
    }
    rb->size = size;
    pthread_mutex_init(&rb->lock, nullptr);
    rb->write_index = static_cast<uint16_t>(count - 1);
    rb->slot_count = static_cast<uint16_t>(count);
    rb->key = key;
    // The "newest" slot ends at the end of the area, so the first
    // reservation starts at 0; its seq 0 makes the first unit seq 1.
    rb->slots[count - 1].offset = size;
    rb->readers = 0;
    rb->alive = 1;
    INIT_LIST_HEAD(&rb->push_cbs);
    INIT_LIST_HEAD(&rb->latest_cbs);
    list_add(&rb->link, &g_rings);
    return rb;
}

int ringbuffer_destroy(ringbuffer *rb) {
    if (!rb)
        return 0;
    basalt::ScopedLock guard(&registry_lock);
    __atomic_store_n(&rb->alive, 0, __ATOMIC_RELEASE);
    list_del(&rb->link);
    if (rb->readers == 0)
        free_ring(rb);
    return 0;
}

int ringbuffer_get_empty_buffer(ringbuffer *rb, unsigned int count, ringbuffer_empty_buffer *out) {
    if (!rb || count == 0 || !out)
        return RB_ERR_PARAM;
    if (count > rb->size)
        return RB_ERR_NO_SPACE;
    uint32_t start;
    {
        basalt::ScopedLock guard(&rb->lock);
        int rc = place(rb, count, &start);
        if (rc != 0)
            return rc;
    }
    out->data = rb->data + start;
    out->len = count;
    out->offset = start;
    return 0;
}

void ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_empty_buffer *buf) {
    if (!rb || !buf)
        return;
    const int32_t now = static_cast<int32_t>(time(nullptr));  // outside the lock
    basalt::ScopedLock guard(&rb->lock);
    const uint16_t next = static_cast<uint16_t>((rb->write_index + 1u) % rb->slot_count);
    ringbuffer_slot &s = rb->slots[next];
    s.len = buf->len;
    s.offset = buf->offset;
    s.valid = 1;
    s.seq = next_seq(rb->slots[rb->write_index].seq);
    s.timestamp = now;
    rb->write_index = next;
    for (list_head *p = rb->push_cbs.next; p != &rb->push_cbs; p = p->next)
        node_of(p)->cb(node_of(p)->arg);
}

int ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg) {
    return add_callback(rb, &ringbuffer::push_cbs, SIZE_MAX, cb, arg);
}

int ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb cb) {
    return remove_callback(rb, &ringbuffer::push_cbs, cb);
}

int ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg) {
    return add_callback(rb, &ringbuffer::latest_cbs, RINGBUFFER_MAX_LATEST_CBS, cb, arg);
}

int ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb cb) {
    return remove_callback(rb, &ringbuffer::latest_cbs, cb);
}

int ringbuffer_attach(int key, ringbuffer_reader *out) {
    if (!out)
        return RB_ERR_PARAM;
    basalt::ScopedLock guard(&registry_lock);
    ringbuffer *rb = find_ring(key);
    if (!rb)
        return -1;
    ++rb->readers;
    out->rb = rb;
    out->seq = 0;
    out->index = 0;
    return 0;
}

int ringbuffer_detach(ringbuffer_reader *reader) {
    if (!reader || !reader->rb)
        return 0;
    ringbuffer *rb = reader->rb;
    basalt::ScopedLock guard(&registry_lock);
    if (--rb->readers == 0 && !is_alive(rb))
        free_ring(rb);
    return 0;
}

int ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit *out) {
    if (!reader || !out || !reader->rb)
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    Registration regs[RINGBUFFER_MAX_LATEST_CBS];
    size_t n;
    {
        basalt::ScopedLock guard(&rb->lock);
        if (!is_alive(rb))
            return RB_ERR_DESTROYED;
        const uint16_t w = rb->write_index;
        if (rb->slots[w].valid) {
            reader->seq = rb->slots[w].seq;
            reader->index = w;
            hold(rb, w, out);
            return 0;
        }
        n = snapshot_latest(rb, regs);
    }
    for (size_t i = 0; i < n; ++i)
        regs[i].cb(regs[i].arg);
    return RB_ERR_NO_UNIT;
}

int ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit *out) {
    return get_at_cursor(reader, out, [reader, out](ringbuffer *rb) {
        if (reader->seq == rb->slots[rb->write_index].seq)
            return RB_ERR_NO_NEW_UNIT;
        const uint16_t next = static_cast<uint16_t>((reader->index + 1u) % rb->slot_count);
        const uint32_t want = next_seq(reader->seq);
        const ringbuffer_slot &s = rb->slots[next];
        if (s.seq != want || s.valid != 1)
            return RB_ERR_NO_UNIT;  // lapped, or its region was reserved again
        reader->seq = want;
        reader->index = next;
        hold(rb, next, out);
        return 0;
    });
}

int ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit *out) {
    return get_at_cursor(reader, out, [reader, out](ringbuffer *rb) {
        const ringbuffer_slot &s = rb->slots[reader->index];
        if (s.seq != reader->seq || s.valid != 1)
            return RB_ERR_NO_UNIT;
        hold(rb, reader->index, out);
        return 0;
    });
}

int ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit *unit) {
    if (!reader || !unit || !reader->rb || unit->index >= reader->rb->slot_count)
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    basalt::ScopedLock guard(&rb->lock);
    ringbuffer_slot &s = rb->slots[unit->index];
    // More puts than gets: keep the count at 0 rather than wrap it to 65535,
    // which would pin the slot for good.
    if (s.holds == 0)
        return RB_ERR_PARAM;
    --s.holds;
    return 0;
}

}  // extern "C"

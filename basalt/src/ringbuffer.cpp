// Media ring buffer: one producer, many consumers, units read in place.
//
// Invariants:
//  - The registry lock guards the registry, every ring's `readers` and the
//    decision to free a ring; a ring's own lock guards its slots, its
//    `write_index` and its callback lists. No function holds both.
//  - `alive` is cleared under the registry lock and read under the ring's
//    lock, so it is accessed atomically; the memory stays valid for as long
//    as a consumer is attached, which is what makes the late read safe.
//    A thread running latest callbacks, or waiting for one to return, holds
//    a reader reference of its own (RingPin): a callback may detach the
//    last consumer and destroy the ring under it.
//  - Unit data never wraps: each unit is one range [offset, offset + len).
//    A reservation never overlaps a valid, held unit; it invalidates every
//    other slot it overlaps before the producer writes there.
//  - Consumers get and put without the ring's lock (see "slot words"
//    below). The producer changes slots under it; a push does so inside a
//    change window that lock-free gets detect and retry around, and a
//    reservation freezes each slot whose holds it reads, deciding only once
//    no get is between announcing itself on the slot and committing.
//  - Nothing is allocated after create except callback registrations.
//  - While the ring is in step (RingIndex::in_step), the valid units are
//    non-empty, inside the data area, pairwise disjoint, and all of them are
//    on the offset-ordered list of the index. Reserve then touches only the
//    units its region overlaps instead of scanning every slot. A push whose
//    unit would break that (a descriptor not handed out by reserve) puts
//    the ring out of step for good, and reserve falls back to the scans.
#include <sched.h>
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

// A registration as the library allocates it: the public record, then its
// references, one for being on its list and one for each latest walk that
// is calling it, so a walk never holds a freed registration whatever an
// unregister does meanwhile. Guarded by the ring's lock.
struct Registration {
    ringbuffer_cb_node node;
    uint32_t refs;
};
static_assert(offsetof(Registration, node) == 0, "the list links the public record");

inline Registration *registration_of(list_head *l) { return reinterpret_cast<Registration *>(l); }

void unref(Registration *r) {
    if (--r->refs == 0)
        free(r);
}

bool is_alive(const ringbuffer *rb) { return __atomic_load_n(&rb->alive, __ATOMIC_ACQUIRE) != 0; }

// ---- slot words ------------------------------------------------------------
//
// A slot's `valid` and `holds` form one aligned 32-bit word that the library
// changes only with atomic operations: consumers add and drop holds without
// the ring's lock, the producer sets and clears validity. The bits of
// `valid` above the lowest carry two transient marks: a reservation that
// reads the slot's holds freezes it (no get commits a hold on a frozen
// slot), and a get about to commit a hold first announces itself (the
// pending count), so that the reservation, which waits for the pending
// count to drain, never decides on a hold that will be withdrawn. Outside
// those few instructions `valid` reads 0 or 1.

typedef uint32_t __attribute__((__may_alias__)) SlotWord;

static_assert(offsetof(ringbuffer_slot, valid) == 0 && offsetof(ringbuffer_slot, holds) == 2,
              "valid and holds share the slot's first word");

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned kValidShift = 0, kHoldsShift = 16;
#else
constexpr unsigned kValidShift = 16, kHoldsShift = 0;
#endif
constexpr uint32_t kValidBit = 1u << kValidShift;
constexpr uint32_t kFrozenBit = 2u << kValidShift;
constexpr uint32_t kPendingOne = 4u << kValidShift;
constexpr uint32_t kPendingMask = 0xFFFCu << kValidShift;
constexpr uint32_t kHoldsMask = 0xFFFFu << kHoldsShift;

SlotWord *word_of(ringbuffer_slot &s) { return reinterpret_cast<SlotWord *>(&s.valid); }
const SlotWord *word_of(const ringbuffer_slot &s) { return reinterpret_cast<const SlotWord *>(&s.valid); }

uint32_t load_word(const ringbuffer_slot &s) { return __atomic_load_n(word_of(s), __ATOMIC_ACQUIRE); }
bool valid_in(uint32_t w) { return (w & kValidBit) != 0; }
uint16_t holds_in(uint32_t w) { return static_cast<uint16_t>((w & kHoldsMask) >> kHoldsShift); }
uint32_t with_holds(uint32_t w, uint32_t holds) {
    return (w & ~kHoldsMask) | ((holds & 0xFFFFu) << kHoldsShift);
}

bool is_valid(const ringbuffer_slot &s) { return valid_in(load_word(s)); }

// The producer's writes to slots are releases and lock-free gets read them
// with acquires: a get that sees any of them also sees the change window
// they were written in (see begin_change). A reservation's clearing needs
// no window: the slots it clears are frozen.
void set_valid(ringbuffer_slot &s) { __atomic_fetch_or(word_of(s), kValidBit, __ATOMIC_RELEASE); }
void clear_valid(ringbuffer_slot &s) { __atomic_fetch_and(word_of(s), ~kValidBit, __ATOMIC_RELEASE); }

// How many spins a wait lasts before it sleeps instead of yielding.
constexpr unsigned kSpinsBeforeSleep = 1024;

// Spins a moment, giving the CPU away now and then: the other side may not
// be running at all. A long wait sleeps: a producer of higher real-time
// priority than the consumer it waits for would yield only to its peers,
// and on one CPU the consumer would never finish its get.
void cpu_relax(unsigned spins) {
    if (spins % 64 == 63) {
        if (spins < kSpinsBeforeSleep) {
            sched_yield();
        } else {
            const timespec nap = {0, 1000};
            nanosleep(&nap, nullptr);
        }
        return;
    }
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

bool is_held(ringbuffer *rb, uint32_t i);

// Turns a get's announcement into a hold, keeping the 16-bit count's wrap.
void commit_hold(ringbuffer_slot &s) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // holds is the word's top half: a carry out of it leaves the word.
    __atomic_fetch_add(word_of(s), (1u << kHoldsShift) - kPendingOne, __ATOMIC_ACQ_REL);
#else
    uint32_t w = __atomic_load_n(word_of(s), __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(word_of(s), &w, with_holds(w, holds_in(w) + 1u) - kPendingOne, true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
    }
#endif
}

// Drops one hold; false when there is none. Release: the consumer's reads
// of the unit come before the producer may reuse its range.
bool drop_hold(ringbuffer_slot &s) {
    uint32_t w = __atomic_load_n(word_of(s), __ATOMIC_RELAXED);
    do {
        if (holds_in(w) == 0)
            return false;
    } while (!__atomic_compare_exchange_n(word_of(s), &w, with_holds(w, holds_in(w) - 1u), true,
                                          __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    return true;
}

template <typename T>
T load_acquire(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

template <typename T>
void store_release(T &v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELEASE);
}

ringbuffer *find_ring(int key) {
    for (list_head *p = g_rings.next; p != &g_rings; p = p->next)
        if (ring_of(p)->key == key)
            return ring_of(p);
    return nullptr;
}

// Only the lists' references are left once the ring is freed: walks and
// waiters pin the ring.
void free_callbacks(list_head *list) {
    for (list_head *p = list->next, *n; p != list; p = n) {
        n = p->next;
        unref(registration_of(p));
    }
}

// The overlap rule also covers zero-length units: such a unit at o counts as
// overlapping [start, end) when start <= o <= end, so it is invalidated when
// a reservation lands on it.
bool overlaps(const ringbuffer_slot &s, uint32_t start, uint32_t end) {
    const uint32_t o = s.offset, e = s.offset + s.len;
    return (o >= start || e > start) && (o < end || e <= end);
}

// The first valid held non-empty unit in [start, end) by slot index, or
// kNoPin. The producer's own fields first: the word only for candidates.
constexpr uint32_t kNoPin = 0xFFFFFFFFu;

uint32_t pinned_in(ringbuffer *rb, uint32_t start, uint32_t end) {
    for (uint32_t i = 0; i < rb->slot_count; ++i) {
        const ringbuffer_slot &s = rb->slots[i];
        if (s.len && overlaps(s, start, end) && is_valid(s) && is_held(rb, i))
            return i;
    }
    return kNoPin;
}

void invalidate(ringbuffer *rb, uint32_t start, uint32_t end) {
    for (uint32_t i = 0; i < rb->slot_count; ++i)
        if (overlaps(rb->slots[i], start, end))
            clear_valid(rb->slots[i]);
}

// Finds room for count bytes after the newest unit, sliding past held units
// and wrapping to offset 0 at most once. The finder knows where the units
// are: begin(start) and wrap() tell it where the region starts looking,
// slide(&start, end) moves start past a held unit in [start, end) and
// returns its slot (kNoPin: none in the way). The slots slid past go to
// pins[], *pin_count of them (at most two per slot: one per pass).
template <typename Finder>
int search(ringbuffer *rb, uint32_t count, Finder &finder, uint16_t *pins, uint32_t *pin_count,
           uint32_t *start_out) {
    const ringbuffer_slot &latest = rb->slots[rb->write_index];
    const uint32_t end = latest.offset + latest.len;
    uint32_t start = end < rb->size ? end : end % rb->size;  // a remainder only on a wrap
    finder.begin(start);
    bool wrapped = false;
    for (;;) {
        if (rb->size - start < count) {
            if (wrapped)
                return RB_ERR_NO_SPACE;
            start = 0;
            wrapped = true;
            finder.wrap();
        }
        const uint32_t pin = finder.slide(&start, start + count);
        if (pin == kNoPin)
            break;  // each slide moves start strictly forward: the search ends
        pins[(*pin_count)++] = static_cast<uint16_t>(pin);
    }
    *start_out = start;
    return 0;
}

bool all_held(ringbuffer *rb, const uint16_t *pins, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (!is_held(rb, pins[i]))
            return false;
    return true;
}

// Searches, then claims the region: claim(start, end) invalidates what it
// overlaps. Puts may lower holds while the search runs (gets cannot raise
// them: the slots it read are frozen), so its outcome is taken only once
// every unit it slid past is still held; it is then the outcome on the ring
// as it is at that moment. Otherwise the search runs again: each rerun
// follows a put. Caller holds the ring's lock and thaws the slots after.
template <typename Finder>
int place_with(ringbuffer *rb, uint32_t count, Finder &finder, uint16_t *pins, uint32_t *start_out) {
    for (;;) {
        uint32_t start, pin_count = 0;
        const int rc = search(rb, count, finder, pins, &pin_count, &start);
        if (!all_held(rb, pins, pin_count))
            continue;
        if (rc != 0)
            return rc;
        finder.claim(start, start + count);
        *start_out = start;
        return 0;
    }
}

// Scans every slot; what the ring does once it is out of step.
struct ScanFinder {
    ringbuffer *rb;
    void begin(uint32_t) {}
    void wrap() {}
    uint32_t slide(uint32_t *start, uint32_t end) {
        const uint32_t pin = pinned_in(rb, *start, end);
        if (pin != kNoPin)
            *start = rb->slots[pin].offset + rb->slots[pin].len;
        return pin;
    }
    void claim(uint32_t start, uint32_t end) { invalidate(rb, start, end); }
};

// ---- the offset index ------------------------------------------------------
//
// Kept in the ring's block after the slot array: a doubly linked list of the
// valid slots in offset order. Because valid units are disjoint, the units a
// region [start, end) overlaps are consecutive on the list, starting at the
// first unit that ends after start; and among several held units in the way
// it does not matter which one the region slides past first (the gaps
// between them are shorter than the region), so the first on the list gives
// the same place as the first by slot index (ScanFinder's choice).

constexpr uint16_t kNil = 0xFFFF;  // slot indices stop at RINGBUFFER_MAX_SLOTS - 1

struct OffsetLinks {
    uint16_t prev, next;
};

constexpr size_t kCacheLine = 64;

struct RingIndex {
    pthread_cond_t walk_done;  // a latest callback returned (see LatestWalk)
    list_head walks;           // latest walks in progress
    // What every lock-free get reads, on a line of its own, so that the
    // producer's writes around it (its lock, beside the data pointer in the
    // header; the offset index) do not each miss in its cache.
    char before_changes[kCacheLine];
    uint32_t changes;  // odd while a push changes slots (see begin_change)
    uint8_t *data;     // the ring's data area, for gets
    char after_changes[kCacheLine - sizeof(uint32_t) - sizeof(uint8_t *)];
    uint32_t frozen;           // slots a reservation froze (see is_held)
    uint16_t head, tail;       // lowest and highest unit on the list
    uint16_t after;            // first unit past the last reservation
    uint16_t in_step;
    OffsetLinks links[1];      // slot_count entries, then 2 * slot_count pins
                               // and slot_count frozen slots
};

constexpr size_t kIndexAlign = alignof(RingIndex);

size_t index_offset(unsigned count) {
    const size_t raw = sizeof(ringbuffer) + size_t{count} * sizeof(ringbuffer_slot);
    return (raw + kIndexAlign - 1) / kIndexAlign * kIndexAlign;
}

size_t ring_block_size(unsigned count) {
    return index_offset(count) + offsetof(RingIndex, links) + size_t{count} * sizeof(OffsetLinks) +
           3 * size_t{count} * sizeof(uint16_t);
}

RingIndex *index_of(ringbuffer *rb) {
    return reinterpret_cast<RingIndex *>(reinterpret_cast<char *>(rb) + index_offset(rb->slot_count));
}

// Scratch for the units a search slid past (see place_with), then for the
// slots a reservation froze.
uint16_t *pins_of(ringbuffer *rb) {
    return reinterpret_cast<uint16_t *>(index_of(rb)->links + rb->slot_count);
}

uint16_t *frozen_of(ringbuffer *rb) { return pins_of(rb) + 2 * size_t{rb->slot_count}; }

// Whether slot i is held, as a reservation needs to know it: freezes the
// slot, so that no get commits a hold on it until thaw, then waits for the
// gets half-way on it to commit or withdraw. Only puts change the count
// from then on, lowering it. Caller holds the ring's lock.
bool is_held(ringbuffer *rb, uint32_t i) {
    ringbuffer_slot &s = rb->slots[i];
    uint32_t w = __atomic_fetch_or(word_of(s), kFrozenBit, __ATOMIC_ACQ_REL);
    if (!(w & kFrozenBit)) {
        RingIndex *ix = index_of(rb);
        frozen_of(rb)[ix->frozen++] = static_cast<uint16_t>(i);
    }
    for (unsigned spins = 0; w & kPendingMask; ++spins) {
        cpu_relax(spins);
        w = load_word(s);
    }
    return holds_in(w) != 0;
}

void thaw(ringbuffer *rb) {
    RingIndex *ix = index_of(rb);
    const uint16_t *frozen = frozen_of(rb);
    for (uint32_t k = 0; k < ix->frozen; ++k)
        __atomic_fetch_and(word_of(rb->slots[frozen[k]]), ~kFrozenBit, __ATOMIC_RELEASE);
    ix->frozen = 0;
}

// A push's change window: slot fields, `seq` and `write_index` change only
// between begin_change and end_change, which make `changes` odd and then
// even again. A lock-free get reads what it needs between two reads of
// `changes` and keeps the result only if both are the same even value: a
// get that read any write of a window (each is a release) reads the odd
// count or a later one the second time. Caller holds the ring's lock.
void begin_change(RingIndex *ix) { __atomic_store_n(&ix->changes, ix->changes + 1, __ATOMIC_RELAXED); }

void end_change(RingIndex *ix) { __atomic_store_n(&ix->changes, ix->changes + 1, __ATOMIC_RELEASE); }

uint32_t end_of(const ringbuffer_slot &s) { return s.offset + s.len; }

void unlink_unit(RingIndex *ix, uint16_t i) {
    const OffsetLinks l = ix->links[i];
    (l.prev == kNil ? ix->head : ix->links[l.prev].next) = l.next;
    (l.next == kNil ? ix->tail : ix->links[l.next].prev) = l.prev;
}

// Puts slot i on the list just before succ (kNil: at the end).
void link_before(RingIndex *ix, uint16_t i, uint16_t succ) {
    const uint16_t pred = succ == kNil ? ix->tail : ix->links[succ].prev;
    ix->links[i] = {pred, succ};
    (pred == kNil ? ix->head : ix->links[pred].next) = i;
    (succ == kNil ? ix->tail : ix->links[succ].prev) = i;
}

// First unit on the list that ends after start: the first one a region
// beginning at start can overlap.
uint16_t first_ending_after(const ringbuffer *rb, const RingIndex *ix, uint32_t start) {
    uint16_t i = ix->head;
    while (i != kNil && end_of(rb->slots[i]) <= start)
        i = ix->links[i].next;
    return i;
}

// Where a region starting at start meets the list: after the newest unit
// when it ends there (the usual case), else found by a walk.
uint16_t meeting_point(const ringbuffer *rb, const RingIndex *ix, uint32_t start) {
    const uint16_t w = rb->write_index;
    const ringbuffer_slot &latest = rb->slots[w];
    if (is_valid(latest) && end_of(latest) == start)
        return ix->links[w].next;
    return first_ending_after(rb, ix, start);
}

// The first held unit from i on that begins before end, or kNil.
uint16_t held_before(ringbuffer *rb, const RingIndex *ix, uint16_t i, uint32_t end) {
    for (; i != kNil && rb->slots[i].offset < end; i = ix->links[i].next)
        if (is_held(rb, i))
            return i;
    return kNil;
}

// Walks the offset list from where the region meets it: work proportional
// to the units the region overlaps.
struct IndexFinder {
    ringbuffer *rb;
    RingIndex *ix;
    uint16_t at;  // the first unit that may overlap the region
    void begin(uint32_t start) { at = meeting_point(rb, ix, start); }
    void wrap() { at = ix->head; }
    uint32_t slide(uint32_t *start, uint32_t end) {
        const uint16_t pin = held_before(rb, ix, at, end);
        if (pin == kNil)
            return kNoPin;
        *start = end_of(rb->slots[pin]);
        at = ix->links[pin].next;
        return pin;
    }
    void claim(uint32_t, uint32_t end) {
        while (at != kNil && rb->slots[at].offset < end) {
            const uint16_t next = ix->links[at].next;
            clear_valid(rb->slots[at]);
            unlink_unit(ix, at);
            at = next;
        }
        ix->after = at;
    }
};

int place(ringbuffer *rb, uint32_t count, uint32_t *start_out) {
    RingIndex *ix = index_of(rb);
    if (ix->in_step) {
        IndexFinder finder{rb, ix, kNil};
        return place_with(rb, count, finder, pins_of(rb), start_out);
    }
    ScanFinder finder{rb};
    return place_with(rb, count, finder, pins_of(rb), start_out);
}

// The list position for a new unit [offset, offset + len), or kNil with
// *fits false when it would overlap a valid unit.
uint16_t insertion_point(const ringbuffer *rb, const RingIndex *ix, uint16_t hint, uint32_t offset,
                         uint32_t len, bool *fits) {
    auto fits_before = [&](uint16_t succ) {
        const uint16_t pred = succ == kNil ? ix->tail : ix->links[succ].prev;
        return (pred == kNil || end_of(rb->slots[pred]) <= offset) &&
               (succ == kNil || offset + len <= rb->slots[succ].offset);
    };
    *fits = true;
    // The hint is the unit that followed the reservation this push fills.
    if ((hint == kNil || is_valid(rb->slots[hint])) && fits_before(hint))
        return hint;
    uint16_t succ = ix->head;
    while (succ != kNil && rb->slots[succ].offset < offset)
        succ = ix->links[succ].next;
    *fits = fits_before(succ);
    return succ;
}

// Keeps the index in step with a push of [offset, offset + len) into slot
// i, before the slot is overwritten. Caller holds the ring's lock.
void index_push(ringbuffer *rb, uint16_t i, uint32_t offset, uint32_t len) {
    RingIndex *ix = index_of(rb);
    if (!ix->in_step)
        return;
    uint16_t hint = ix->after;
    if (is_valid(rb->slots[i])) {  // the slot's old unit leaves the list
        if (hint == i)
            hint = ix->links[i].next;
        unlink_unit(ix, i);
    }
    bool fits = len != 0 && offset <= rb->size && len <= rb->size - offset;
    const uint16_t succ = fits ? insertion_point(rb, ix, hint, offset, len, &fits) : kNil;
    if (!fits) {
        ix->in_step = 0;
        return;
    }
    link_before(ix, i, succ);
    ix->after = kNil;
}

void init_index(ringbuffer *rb) {
    RingIndex *ix = index_of(rb);
    pthread_cond_init(&ix->walk_done, nullptr);
    INIT_LIST_HEAD(&ix->walks);
    ix->data = rb->data;
    ix->head = ix->tail = ix->after = kNil;
    ix->in_step = 1;  // no unit is valid yet
}

void free_ring(ringbuffer *rb) {
    free_callbacks(&rb->push_cbs);
    free_callbacks(&rb->latest_cbs);
    pthread_cond_destroy(&index_of(rb)->walk_done);
    pthread_mutex_destroy(&rb->lock);
    free(rb->data);
    free(rb);
}

// Drops one reader reference; the last one frees a destroyed ring.
void drop_reader(ringbuffer *rb) {
    basalt::ScopedLock guard(&registry_lock);
    if (--rb->readers == 0 && !is_alive(rb))
        free_ring(rb);
}

// Keeps the ring's memory for a thread that runs latest callbacks or waits
// for them: a callback may detach the last reader and destroy the ring while
// the thread is still on it. The reference counts as a reader, so the last
// of readers and pins frees the ring. Taken and dropped without the ring's
// lock held, as the registry lock never nests with it.
class RingPin {
public:
    explicit RingPin(ringbuffer *rb) : rb_(rb) {
        basalt::ScopedLock guard(&registry_lock);
        ++rb_->readers;
    }
    ~RingPin() { drop_reader(rb_); }
    RingPin(const RingPin &) = delete;
    RingPin &operator=(const RingPin &) = delete;

private:
    ringbuffer *rb_;
};

uint32_t next_seq(uint32_t seq) { return (seq + 1) % RINGBUFFER_SEQ_MODULUS; }

// The slot after slot i (i below the slot count). A comparison, not a
// remainder: 32-bit ARM without a divide instruction pays a library call
// for each one.
uint16_t next_slot(const ringbuffer *rb, uint16_t i) {
    return static_cast<uint16_t>(i + 1u < rb->slot_count ? i + 1u : 0u);
}

int add_callback(ringbuffer *rb, list_head ringbuffer::*list, ringbuffer_cb cb, void *arg) {
    if (!rb || !cb)
        return -1;
    basalt::ScopedLock guard(&rb->lock);
    list_head *head = &(rb->*list);
    for (list_head *p = head->next; p != head; p = p->next)
        if (node_of(p)->cb == cb)
            return -1;
    auto *r = static_cast<Registration *>(malloc(sizeof(Registration)));
    if (!r)
        return -1;
    r->node.cb = cb;
    r->node.arg = arg;
    r->refs = 1;
    list_add(&r->node.link, head);
    return 0;
}

// One consumer's walk over the latest callbacks: on its stack, and on the
// ring's list of walks while it runs. Each callback runs without the ring's
// lock, the walk holding a reference on the registration it is `calling`;
// an unregister moves `next` past the registration it removes, and the
// waiting unregister waits while another thread's walk is calling the
// function it removed.
struct LatestWalk {
    list_head link;
    list_head *next;
    Registration *calling;
    pthread_t thread;
};

LatestWalk *walk_of(list_head *l) { return reinterpret_cast<LatestWalk *>(l); }

// Calls every latest callback, front of the list first, with the ring
// pinned. Takes the ring's lock for the walk and releases it around each
// call; the caller holds neither lock.
void run_latest_callbacks(ringbuffer *rb) {
    RingPin pin(rb);
    basalt::ScopedLock guard(&rb->lock);
    RingIndex *ix = index_of(rb);
    LatestWalk walk = {};
    walk.thread = pthread_self();
    list_add(&walk.link, &ix->walks);
    for (list_head *p = rb->latest_cbs.next; p != &rb->latest_cbs; p = walk.next) {
        Registration *r = registration_of(p);
        const ringbuffer_cb cb = r->node.cb;
        void *const arg = r->node.arg;
        walk.next = p->next;
        walk.calling = r;
        ++r->refs;
        pthread_mutex_unlock(&rb->lock);
        cb(arg);
        pthread_mutex_lock(&rb->lock);
        walk.calling = nullptr;
        unref(r);
        pthread_cond_broadcast(&ix->walk_done);
    }
    list_del(&walk.link);
}

// Returns once no other thread's walk is calling cb. A thread inside a
// latest callback of this ring does not wait: two callbacks unregistering
// each other would wait for ever. Caller holds the ring's lock.
void wait_for_other_calls(ringbuffer *rb, ringbuffer_cb cb) {
    RingIndex *ix = index_of(rb);
    const pthread_t self = pthread_self();
    for (;;) {
        bool busy = false;
        for (list_head *p = ix->walks.next; p != &ix->walks; p = p->next) {
            if (pthread_equal(walk_of(p)->thread, self))
                return;
            const Registration *r = walk_of(p)->calling;
            busy = busy || (r && r->node.cb == cb);
        }
        if (!busy)
            return;
        pthread_cond_wait(&ix->walk_done, &rb->lock);
    }
}

// Takes the registration of cb off the list: no walk reaches it from now
// on. 0, or -1 when cb is not on it. Caller holds the ring's lock.
int unlink_callback(ringbuffer *rb, list_head *head, ringbuffer_cb cb) {
    for (list_head *p = head->next; p != head; p = p->next) {
        if (node_of(p)->cb != cb)
            continue;
        RingIndex *ix = index_of(rb);
        for (list_head *w = ix->walks.next; w != &ix->walks; w = w->next)
            if (walk_of(w)->next == p)
                walk_of(w)->next = p->next;
        list_del(p);
        unref(registration_of(p));
        return 0;
    }
    return -1;
}

int remove_callback(ringbuffer *rb, list_head ringbuffer::*list, ringbuffer_cb cb) {
    if (!rb || !cb)
        return -1;
    basalt::ScopedLock guard(&rb->lock);
    return unlink_callback(rb, &(rb->*list), cb);
}

// ---- gets without the ring's lock --------------------------------------------

enum GetKind { kLatest, kNext, kCurrent };

constexpr int kChanged = 1;  // the producer changed the ring meanwhile: try again
constexpr int kNoLatest = 2;  // get latest found no valid newest unit

// True when the producer opened no change window since `seen` was read:
// what was read in between is one state of the ring.
bool unchanged(const RingIndex *ix, uint32_t seen) {
    return __atomic_load_n(&ix->changes, __ATOMIC_ACQUIRE) == seen;
}

// One attempt at a get: 0 with the unit held and *out filled, a result code,
// kNoLatest, or kChanged. The slot's fields are read between two reads of
// the change count; a success announces itself on the slot and commits the
// hold after the second read unless the slot was frozen or invalidated
// meanwhile, so that a reservation either sees the hold or makes this
// attempt fail (see is_held). Under the ring's lock the producer is idle
// and one attempt decides.
int try_get(ringbuffer *rb, GetKind kind, ringbuffer_reader *reader, ringbuffer_unit *out) {
    const RingIndex *ix = index_of(rb);
    const uint32_t seen = __atomic_load_n(&ix->changes, __ATOMIC_ACQUIRE);
    if (seen & 1)
        return kChanged;
    const uint16_t w = load_acquire(rb->write_index);
    uint16_t i = w;
    uint32_t want = 0;
    if (kind == kNext) {
        if (reader->seq == load_acquire(rb->slots[w].seq))
            return unchanged(ix, seen) ? RB_ERR_NO_NEW_UNIT : kChanged;
        i = next_slot(rb, reader->index);
        want = next_seq(reader->seq);
    } else if (kind == kCurrent) {
        i = reader->index;
        want = reader->seq;
    }
    ringbuffer_slot &s = rb->slots[i];
    const bool valid = valid_in(__atomic_load_n(word_of(s), __ATOMIC_ACQUIRE));
    const uint32_t seq = load_acquire(s.seq);
    if (!valid || (kind != kLatest && seq != want)) {
        if (!unchanged(ix, seen))
            return kChanged;
        return kind == kLatest ? kNoLatest : RB_ERR_NO_UNIT;  // lapped, or reserved again
    }
    const uint32_t len = load_acquire(s.len), offset = load_acquire(s.offset);
    const int32_t timestamp = load_acquire(s.timestamp);
    const uint32_t before = __atomic_fetch_add(word_of(s), kPendingOne, __ATOMIC_ACQ_REL);
    if ((before & kFrozenBit) || !valid_in(before) || !unchanged(ix, seen)) {
        __atomic_fetch_sub(word_of(s), kPendingOne, __ATOMIC_RELAXED);
        return kChanged;
    }
    commit_hold(s);
    reader->seq = seq;
    reader->index = i;
    out->len = len;
    out->data = ix->data + offset;
    out->timestamp = timestamp;
    out->index = i;
    return 0;
}

// A get: a few lock-free attempts while the producer is busy for a moment,
// then one under the ring's lock.
int get_unit(ringbuffer *rb, GetKind kind, ringbuffer_reader *reader, ringbuffer_unit *out) {
    if (!is_alive(rb))
        return RB_ERR_DESTROYED;
    if (kind != kLatest && reader->index >= rb->slot_count)
        return RB_ERR_PARAM;
    for (unsigned spins = 0; spins < 32; ++spins) {
        const int rc = try_get(rb, kind, reader, out);
        if (rc != kChanged)
            return rc;
        cpu_relax(spins);
    }
    basalt::ScopedLock guard(&rb->lock);
    if (!is_alive(rb))
        return RB_ERR_DESTROYED;
    return try_get(rb, kind, reader, out);
}

int get_at_cursor(ringbuffer_reader *reader, ringbuffer_unit *out, GetKind kind) {
    if (!reader || !out || !reader->rb)
        return RB_ERR_PARAM;
    return get_unit(reader->rb, kind, reader, out);
}

}  // namespace

extern "C" {

ringbuffer *ringbuffer_create(int key, unsigned int size, unsigned int count) {
    if (size == 0 || count == 0 || count > RINGBUFFER_MAX_SLOTS)
        return nullptr;
    basalt::ScopedLock guard(&registry_lock);
    if (find_ring(key))
        return nullptr;
    auto *rb = static_cast<ringbuffer *>(calloc(1, ring_block_size(count)));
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
    init_index(rb);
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
        const int rc = place(rb, count, &start);
        thaw(rb);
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
    RingIndex *ix = index_of(rb);
    begin_change(ix);
    const uint16_t next = next_slot(rb, rb->write_index);
    index_push(rb, next, buf->offset, buf->len);
    ringbuffer_slot &s = rb->slots[next];
    store_release(s.len, buf->len);
    store_release(s.offset, buf->offset);
    set_valid(s);
    store_release(s.seq, next_seq(rb->slots[rb->write_index].seq));
    store_release(s.timestamp, now);
    store_release(rb->write_index, next);
    end_change(ix);
    for (list_head *p = rb->push_cbs.next; p != &rb->push_cbs; p = p->next)
        node_of(p)->cb(node_of(p)->arg);
}

int ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg) {
    return add_callback(rb, &ringbuffer::push_cbs, cb, arg);
}

int ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb cb) {
    return remove_callback(rb, &ringbuffer::push_cbs, cb);
}

int ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg) {
    return add_callback(rb, &ringbuffer::latest_cbs, cb, arg);
}

int ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb cb) {
    return remove_callback(rb, &ringbuffer::latest_cbs, cb);
}

int ringbuffer_unregister_latest_cb_sync(ringbuffer *rb, ringbuffer_cb cb) {
    if (!rb || !cb)
        return -1;
    RingPin pin(rb);  // the wait may outlast the ring's last reader
    basalt::ScopedLock guard(&rb->lock);
    const int rc = unlink_callback(rb, &rb->latest_cbs, cb);
    wait_for_other_calls(rb, cb);
    return rc;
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
    drop_reader(reader->rb);
    return 0;
}

int ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit *out) {
    if (!reader || !out || !reader->rb)
        return RB_ERR_PARAM;
    ringbuffer *rb = reader->rb;
    const int rc = get_unit(rb, kLatest, reader, out);
    if (rc != kNoLatest)
        return rc;
    {
        basalt::ScopedLock guard(&rb->lock);
        if (list_empty(&rb->latest_cbs))
            return RB_ERR_NO_UNIT;  // polling an empty ring stays off the registry lock
    }
    run_latest_callbacks(rb);
    return RB_ERR_NO_UNIT;
}

int ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit *out) {
    return get_at_cursor(reader, out, kNext);
}

int ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit *out) {
    return get_at_cursor(reader, out, kCurrent);
}

int ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit *unit) {
    if (!reader || !unit || !reader->rb || unit->index >= reader->rb->slot_count)
        return RB_ERR_PARAM;
    // More puts than gets: keep the count at 0 rather than wrap it to 65535,
    // which would pin the slot for good. No lock: the producer reads holds
    // as puts lower them (see place_with).
    return drop_hold(reader->rb->slots[unit->index]) ? 0 : RB_ERR_PARAM;
}

}  // extern "C"

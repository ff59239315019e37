// The event loop's indexes beside its records: ids to records through a hash
// table, and the timers by due time in a binary min-heap. Both hold pointers
// to records the loop owns; neither takes a lock (the loop's lock guards
// them) and neither allocates except when it grows.
#pragma once

#include <stdint.h>
#include <stdlib.h>

namespace basalt {

// Hash table from id to record: open addressing with linear probing, the id
// kept beside the pointer so that a lookup reads the table alone, not the
// records. At most half full; deletion shifts the entries behind back into
// the gap, so there are no tombstones. Rec has `int32_t id`.
template <typename Rec>
class IdTable {
public:
    Rec *find(int32_t id) const {
        if (!slots_)
            return nullptr;
        for (uint32_t i = home(id); slots_[i].rec; i = (i + 1) & mask_)
            if (slots_[i].id == id)
                return slots_[i].rec;
        return nullptr;
    }

    // False when there is no room and none can be had.
    bool insert(Rec *r) {
        if ((count_ + 1) * 2 > capacity() && !grow() && (count_ + 1) * 4 > capacity() * 3)
            return false;
        uint32_t i = home(r->id);
        while (slots_[i].rec)
            i = (i + 1) & mask_;
        slots_[i] = Slot{r->id, r};
        count_++;
        return true;
    }

    void remove(Rec *r) {
        if (!slots_)
            return;
        uint32_t i = home(r->id);
        while (slots_[i].rec && slots_[i].rec != r)
            i = (i + 1) & mask_;
        if (!slots_[i].rec)
            return;
        // Move back every entry of the run behind the gap whose home does
        // not lie (cyclically) after the gap and up to the entry itself.
        for (uint32_t j = (i + 1) & mask_; slots_[j].rec; j = (j + 1) & mask_) {
            uint32_t k = home(slots_[j].id);
            bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
            if (!stays) {
                slots_[i] = slots_[j];
                i = j;
            }
        }
        slots_[i].rec = nullptr;
        count_--;
    }

private:
    struct Slot {
        int32_t id;
        Rec *rec;  // null: empty
    };
    static constexpr uint32_t kFirstCapacity = 64;

    uint32_t capacity() const { return slots_ ? mask_ + 1 : 0; }
    uint32_t home(int32_t id) const {
        uint32_t x = static_cast<uint32_t>(id);
        x = (x ^ (x >> 16)) * 0x45d9f3bu;
        return (x ^ (x >> 16)) & mask_;
    }

    bool grow() {
        uint32_t cap = capacity() ? capacity() * 2 : kFirstCapacity;
        Slot *fresh = static_cast<Slot *>(calloc(cap, sizeof(Slot)));
        if (!fresh)
            return false;
        Slot *old = slots_;
        uint32_t old_cap = capacity();
        slots_ = fresh;
        mask_ = cap - 1;
        for (uint32_t i = 0; i < old_cap; ++i) {
            if (!old[i].rec)
                continue;
            uint32_t j = home(old[i].id);
            while (slots_[j].rec)
                j = (j + 1) & mask_;
            slots_[j] = old[i];
        }
        free(old);
        return true;
    }

    Slot *slots_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t count_ = 0;
};

// Binary min-heap of records by Rec::heap_key(), the key kept beside each
// pointer (a record's key must not change while it is in the heap). Each
// record knows its position (`int32_t heap_index`, -1 when outside), so any
// record can be taken out in O(log n). Room is reserved ahead (reserve), so
// that pushing a record back during a pass never needs memory.
template <typename Rec>
class TimerHeap {
public:
    bool reserve(size_t n) {
        if (n <= cap_)
            return true;
        size_t cap = cap_ ? cap_ : 16;
        while (cap < n)
            cap *= 2;
        Entry *fresh = static_cast<Entry *>(realloc(items_, cap * sizeof(Entry)));
        if (!fresh)
            return false;
        items_ = fresh;
        cap_ = cap;
        return true;
    }

    size_t size() const { return len_; }
    Rec *top() const { return len_ ? items_[0].rec : nullptr; }

    void push(Rec *r) {
        len_++;
        sift_up(len_ - 1, Entry{r->heap_key(), r});
    }

    Rec *pop() {
        Rec *r = items_[0].rec;
        take(0);
        return r;
    }

    void remove(Rec *r) {
        if (r->heap_index >= 0)
            take(static_cast<size_t>(r->heap_index));
    }

private:
    struct Entry {
        uint64_t key;
        Rec *rec;
    };

    void place(size_t i, const Entry &e) {
        items_[i] = e;
        e.rec->heap_index = static_cast<int32_t>(i);
    }

    void take(size_t i) {
        items_[i].rec->heap_index = -1;
        if (--len_ == i)
            return;
        Entry last = items_[len_];
        if (i > 0 && last.key < items_[(i - 1) / 2].key)
            sift_up(i, last);
        else
            sift_down(i, last);
    }

    // Puts e at hole i or above.
    void sift_up(size_t i, Entry e) {
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (items_[parent].key <= e.key)
                break;
            place(i, items_[parent]);
            i = parent;
        }
        place(i, e);
    }

    // Puts e at hole i or below.
    void sift_down(size_t i, Entry e) {
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= len_)
                break;
            if (child + 1 < len_ && items_[child + 1].key < items_[child].key)
                child++;
            if (e.key <= items_[child].key)
                break;
            place(i, items_[child]);
            i = child;
        }
        place(i, e);
    }

    Entry *items_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

}  // namespace basalt

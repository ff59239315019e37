// The event loop's indexes beside its records: ids to records through a hash
// table, and the timers by due time in a binary min-heap. Both hold pointers
// to records the loop owns; neither takes a lock (the loop's lock guards
// them) and neither allocates except when it grows.
#pragma once

#include <stdint.h>
#include <stdlib.h>

namespace basalt {

// Chained hash table from id to record. Rec has `int32_t id` and
// `Rec *id_next`. Ids are random numbers, so their low bits index the
// buckets directly.
template <typename Rec>
class IdTable {
public:
    Rec *find(int32_t id) const {
        if (!buckets_)
            return nullptr;
        for (Rec *r = buckets_[slot(id)]; r; r = r->id_next)
            if (r->id == id)
                return r;
        return nullptr;
    }

    // False only when the table has no buckets and cannot get any; a failed
    // growth keeps the old buckets, with longer chains.
    bool insert(Rec *r) {
        if (count_ >= capacity())
            grow();
        if (!buckets_)
            return false;
        Rec **head = &buckets_[slot(r->id)];
        r->id_next = *head;
        *head = r;
        count_++;
        return true;
    }

    void remove(Rec *r) {
        if (!buckets_)
            return;
        for (Rec **p = &buckets_[slot(r->id)]; *p; p = &(*p)->id_next) {
            if (*p == r) {
                *p = r->id_next;
                count_--;
                return;
            }
        }
    }

private:
    static constexpr uint32_t kFirstCapacity = 64;

    uint32_t capacity() const { return buckets_ ? mask_ + 1 : 0; }
    uint32_t slot(int32_t id) const { return static_cast<uint32_t>(id) & mask_; }

    void grow() {
        uint32_t cap = capacity() ? capacity() * 2 : kFirstCapacity;
        Rec **fresh = static_cast<Rec **>(calloc(cap, sizeof(Rec *)));
        if (!fresh)
            return;
        uint32_t old_cap = capacity();
        Rec **old = buckets_;
        buckets_ = fresh;
        mask_ = cap - 1;
        for (uint32_t i = 0; i < old_cap; ++i) {
            for (Rec *r = old[i], *next; r; r = next) {
                next = r->id_next;
                Rec **head = &buckets_[slot(r->id)];
                r->id_next = *head;
                *head = r;
            }
        }
        free(old);
    }

    Rec **buckets_ = nullptr;
    uint32_t mask_ = 0;
    uint32_t count_ = 0;
};

// Binary min-heap of records by Rec::heap_key(); each record knows its
// position (`int32_t heap_index`, -1 when outside), so any record can be
// taken out in O(log n). Room is reserved ahead (reserve), so that pushing
// a record back during a pass never needs memory.
template <typename Rec>
class TimerHeap {
public:
    bool reserve(size_t n) {
        if (n <= cap_)
            return true;
        size_t cap = cap_ ? cap_ : 16;
        while (cap < n)
            cap *= 2;
        Rec **fresh = static_cast<Rec **>(realloc(items_, cap * sizeof(Rec *)));
        if (!fresh)
            return false;
        items_ = fresh;
        cap_ = cap;
        return true;
    }

    size_t size() const { return len_; }
    Rec *top() const { return len_ ? items_[0] : nullptr; }

    void push(Rec *r) {
        items_[len_] = r;
        r->heap_index = static_cast<int32_t>(len_);
        sift_up(len_++);
    }

    Rec *pop() {
        Rec *r = items_[0];
        take(0);
        return r;
    }

    void remove(Rec *r) {
        if (r->heap_index >= 0)
            take(static_cast<size_t>(r->heap_index));
    }

private:
    void place(size_t i, Rec *r) {
        items_[i] = r;
        r->heap_index = static_cast<int32_t>(i);
    }

    void take(size_t i) {
        Rec *gone = items_[i];
        gone->heap_index = -1;
        if (--len_ == i)
            return;
        place(i, items_[len_]);
        if (i > 0 && items_[i]->heap_key() < items_[(i - 1) / 2]->heap_key())
            sift_up(i);
        else
            sift_down(i);
    }

    void sift_up(size_t i) {
        Rec *r = items_[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (items_[parent]->heap_key() <= r->heap_key())
                break;
            place(i, items_[parent]);
            i = parent;
        }
        place(i, r);
    }

    void sift_down(size_t i) {
        Rec *r = items_[i];
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= len_)
                break;
            if (child + 1 < len_ && items_[child + 1]->heap_key() < items_[child]->heap_key())
                child++;
            if (r->heap_key() <= items_[child]->heap_key())
                break;
            place(i, items_[child]);
            i = child;
        }
        place(i, r);
    }

    Rec **items_ = nullptr;
    size_t len_ = 0;
    size_t cap_ = 0;
};

}  // namespace basalt

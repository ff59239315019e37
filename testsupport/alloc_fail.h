// Allocation-failure injection for test programs. Linking the alloc_fail
// library replaces malloc, calloc and realloc for the whole process (the
// libraries under test included, as they take them from the C library
// through the dynamic linker); the replacements forward to the next
// definition (the sanitizer's or the C library's) until a failure is armed.
//
//   alloc_fail::Scope s(k);  // the k-th allocation from here on fails
//   int r = operation();
//   if (!s.fired()) ...      // the operation needed fewer than k
//
// Allocations on every thread count, so an operation that hands work to a
// loop thread has that thread's allocations counted too.
#pragma once

#include <stdio.h>

namespace alloc_fail {

void arm(long nth);
void disarm();
// Allocations counted since arm(), and whether the armed one was refused.
long seen();
bool fired();

struct Scope {
    explicit Scope(long nth) { arm(nth); }
    ~Scope() { disarm(); }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
    bool fired() const { return alloc_fail::fired(); }
};

// Runs op(k) for k = 1, 2, ... with the k-th allocation failing, until an
// operation no longer reaches its k-th allocation, or max_k. check(k, ok)
// is called after each run that hit the failure (ok: op's own verdict).
// Returns the number of allocations the whole operation needs.
template <typename Op, typename Check>
long sweep(Op op, Check check, long max_k = 2000) {
    for (long k = 1; k <= max_k; ++k) {
        bool ok;
        bool hit;
        {
            Scope s(k);
            ok = op(k);
            hit = s.fired();
        }
        if (!hit) {
            printf("allocation failure injected at each of %ld allocations, then none\n", k - 1);
            return k - 1;
        }
        check(k, ok);
    }
    return -1;
}

}  // namespace alloc_fail

// Counts the process's allocations (the libraries' included) by wrapping the
// C library's allocator. Include it in exactly one source file of a benchmark
// program: it defines malloc, calloc and realloc.
#pragma once

#include <stddef.h>

#include <atomic>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace bench {

// Counting can be switched off around set-up work that should not count; a
// program that counts only inside windows defines BENCH_COUNT_INITIALLY false.
#ifndef BENCH_COUNT_INITIALLY
#define BENCH_COUNT_INITIALLY true
#endif
inline std::atomic<bool> g_counting{BENCH_COUNT_INITIALLY};
inline std::atomic<long> g_allocs{0};

inline void count_alloc() {
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace bench

extern "C" void *malloc(size_t n) {
    bench::count_alloc();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    bench::count_alloc();
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    bench::count_alloc();
    return __libc_realloc(p, n);
}

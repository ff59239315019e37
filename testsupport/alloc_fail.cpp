#include "alloc_fail.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);

std::atomic<malloc_fn> g_malloc{nullptr};
std::atomic<calloc_fn> g_calloc{nullptr};
std::atomic<realloc_fn> g_realloc{nullptr};
std::atomic<free_fn> g_free{nullptr};

std::atomic<long> g_target{0};  // 0: nothing armed
std::atomic<long> g_seen{0};
std::atomic<bool> g_fired{false};

// dlsym may allocate before the real calloc is known: a few small blocks
// come from here and are never freed.
alignas(16) unsigned char g_boot[4096];
std::atomic<size_t> g_boot_used{0};
// No thread_local: the first calls may come before the program's TLS exists.
std::atomic<bool> g_resolving{false};

void *boot_alloc(size_t n) {
    n = (n + 15) & ~size_t(15);
    size_t at = g_boot_used.fetch_add(n);
    if (at + n > sizeof g_boot)
        return nullptr;
    return g_boot + at;
}

bool from_boot(void *p) {
    auto *c = static_cast<unsigned char *>(p);
    return c >= g_boot && c < g_boot + sizeof g_boot;
}

bool resolve() {
    if (g_malloc)
        return true;
    if (g_resolving.exchange(true))
        return false;
    g_calloc = reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc"));
    g_realloc = reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc"));
    g_free = reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free"));
    // malloc last: the others are known once it is.
    g_malloc = reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc"));
    g_resolving = false;
    return g_malloc != nullptr;
}

// True when this allocation is the armed one.
bool refuse() {
    long target = g_target.load(std::memory_order_relaxed);
    if (target == 0)
        return false;
    if (g_seen.fetch_add(1) + 1 != target)
        return false;
    g_fired = true;
    errno = ENOMEM;
    return true;
}

}  // namespace

namespace alloc_fail {

void arm(long nth) {
    g_seen = 0;
    g_fired = false;
    g_target = nth;
}

void disarm() { g_target = 0; }
long seen() { return g_seen; }
bool fired() { return g_fired; }

}  // namespace alloc_fail

extern "C" {

void *malloc(size_t n) {
    if (!resolve())
        return boot_alloc(n);
    return refuse() ? nullptr : g_malloc.load()(n);
}

void *calloc(size_t n, size_t m) {
    if (!resolve()) {
        void *p = boot_alloc(n * m);
        if (p)
            memset(p, 0, n * m);
        return p;
    }
    return refuse() ? nullptr : g_calloc.load()(n, m);
}

void *realloc(void *p, size_t n) {
    if (!resolve() || from_boot(p))
        return nullptr;
    return refuse() ? nullptr : g_realloc.load()(p, n);
}

void free(void *p) {
    if (!p || from_boot(p) || !resolve())
        return;
    g_free.load()(p);
}

}  // extern "C"

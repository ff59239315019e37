#include "alloc_fail.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// This file is built without sanitizer instrumentation, as its functions
// may run before a sanitizer runtime has set itself up. For the same reason
// it uses compiler builtins rather than std::atomic: a template's inline
// functions may be merged with an instrumented copy from another file.

namespace {

using malloc_fn = void *(*)(size_t);
using calloc_fn = void *(*)(size_t, size_t);
using realloc_fn = void *(*)(void *, size_t);
using free_fn = void (*)(void *);

malloc_fn g_malloc;
calloc_fn g_calloc;
realloc_fn g_realloc;
free_fn g_free;

long g_target;  // 0: nothing armed
long g_seen;
bool g_fired;

// dlsym may allocate before the real functions are known: a few small
// blocks come from here and are never given back.
alignas(16) unsigned char g_boot[4096];
size_t g_boot_used;
// No thread_local: the first calls may come before the program's TLS exists.
bool g_resolving;

template <typename T>
T load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

void *boot_alloc(size_t n) {
    n = (n + 15) & ~size_t(15);
    size_t at = __atomic_fetch_add(&g_boot_used, n, __ATOMIC_RELAXED);
    if (at + n > sizeof g_boot)
        return nullptr;
    return g_boot + at;
}

bool from_boot(void *p) {
    auto *c = static_cast<unsigned char *>(p);
    return c >= g_boot && c < g_boot + sizeof g_boot;
}

bool resolve() {
    if (load(g_malloc))
        return true;
    if (__atomic_exchange_n(&g_resolving, true, __ATOMIC_ACQ_REL))
        return false;
    __atomic_store_n(&g_calloc, reinterpret_cast<calloc_fn>(dlsym(RTLD_NEXT, "calloc")), __ATOMIC_RELEASE);
    __atomic_store_n(&g_realloc, reinterpret_cast<realloc_fn>(dlsym(RTLD_NEXT, "realloc")), __ATOMIC_RELEASE);
    __atomic_store_n(&g_free, reinterpret_cast<free_fn>(dlsym(RTLD_NEXT, "free")), __ATOMIC_RELEASE);
    // malloc last: the others are known once it is.
    __atomic_store_n(&g_malloc, reinterpret_cast<malloc_fn>(dlsym(RTLD_NEXT, "malloc")), __ATOMIC_RELEASE);
    __atomic_store_n(&g_resolving, false, __ATOMIC_RELEASE);
    return load(g_malloc) != nullptr;
}

// True when this allocation is the armed one.
bool refuse() {
    long target = __atomic_load_n(&g_target, __ATOMIC_RELAXED);
    if (target == 0)
        return false;
    if (__atomic_add_fetch(&g_seen, 1, __ATOMIC_RELAXED) != target)
        return false;
    __atomic_store_n(&g_fired, true, __ATOMIC_RELAXED);
    errno = ENOMEM;
    return true;
}

}  // namespace

namespace alloc_fail {

void arm(long nth) {
    __atomic_store_n(&g_seen, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g_fired, false, __ATOMIC_RELAXED);
    __atomic_store_n(&g_target, nth, __ATOMIC_SEQ_CST);
}

void disarm() { __atomic_store_n(&g_target, 0, __ATOMIC_SEQ_CST); }
long seen() { return __atomic_load_n(&g_seen, __ATOMIC_SEQ_CST); }
bool fired() { return __atomic_load_n(&g_fired, __ATOMIC_SEQ_CST); }

}  // namespace alloc_fail

extern "C" {

void *malloc(size_t n) {
    if (!resolve())
        return boot_alloc(n);
    return refuse() ? nullptr : load(g_malloc)(n);
}

void *calloc(size_t n, size_t m) {
    if (!resolve()) {
        void *p = boot_alloc(n * m);
        if (p)
            memset(p, 0, n * m);
        return p;
    }
    return refuse() ? nullptr : load(g_calloc)(n, m);
}

void *realloc(void *p, size_t n) {
    if (!resolve() || from_boot(p))
        return nullptr;
    return refuse() ? nullptr : load(g_realloc)(p, n);
}

void free(void *p) {
    if (!p || from_boot(p) || !resolve())
        return;
    load(g_free)(p);
}

}  // extern "C"

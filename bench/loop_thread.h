// The event loop on a thread of its own for a benchmark program, and that
// thread's CPU clock, so a row can report the loop's own cost apart from
// the peer's and the caller's.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "basalt.h"

namespace benchloop {

// inet_init, then inet_start_loop on a detached thread; returns once that
// thread's CPU clock is known.
inline clockid_t start_loop_thread() {
    inet_init();
    static clockid_t clock;
    std::atomic<bool> known{false};
    std::thread([&known] {
        pthread_getcpuclockid(pthread_self(), &clock);
        known = true;
        inet_start_loop();
    }).detach();
    while (!known) {
    }
    return clock;
}

// CPU time a clock of start_loop_thread has used, in nanoseconds.
inline double cpu_ns(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

}  // namespace benchloop

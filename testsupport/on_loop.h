// Runs a function on the event loop's thread, inside a one-shot timer, and
// waits for it: for tests and benchmarks that must act where the loop's
// callbacks run (no wake-up datagram, the loop lock held).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "basalt.h"

namespace testsupport {

// False when the timer could not be registered or fn did not run within
// timeout_ms; the caller then fails at once (fn may still run later).
template <typename Fn>
bool run_on_loop(Fn fn, int timeout_ms = 5000) {
    struct Call {
        Fn *fn;
        std::atomic<bool> done{false};
    } call{&fn};
    auto tramp = [](void *arg) {
        Call *c = static_cast<Call *>(arg);
        (*c->fn)();
        c->done = true;
    };
    if (inet_add_high_precision_timer(tramp, &call, 1, INET_TIMER_ONESHOT) < 0)
        return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!call.done.load()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

}  // namespace testsupport

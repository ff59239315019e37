// Tests wait for events, never for a fixed time: poll a predicate with a
// generous bound.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Pred>
bool wait_for(Pred pred, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport

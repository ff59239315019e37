// A running event loop shared by the tests of one program: inet_init once and
// one thread in inet_start_loop for the life of the process (the loop has no
// stop operation by design).
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "basalt.h"
#include "on_loop.h"
#include "wait.h"

namespace looptest {

inline void start_loop_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        ASSERT_EQ(inet_init(), 0);
        std::thread([] { inet_start_loop(); }).detach();
    });
}

using testsupport::wait_for;

// Runs fn on the loop thread (inside a one-shot timer) and waits for it.
template <typename Fn>
void on_loop(Fn fn) {
    ASSERT_TRUE(testsupport::run_on_loop(fn));
}

class LoopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_loop_once(); }
};

}  // namespace looptest

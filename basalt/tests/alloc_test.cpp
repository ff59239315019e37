// Every allocation of a ring's life and of running a command is made to
// fail in turn: each failure gives the documented error, leaks nothing (the
// asan lane checks), and the same operation succeeds once nothing fails.
#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "basalt.h"

namespace {

constexpr int kKey = 0x5a11;

// Create, reserve, push, attach, register a callback, read the newest unit.
// True when every step succeeded; a step that fails must fail cleanly.
bool ring_life() {
    ringbuffer *rb = ringbuffer_create(kKey, 4096, 8);
    if (!rb)
        return false;
    bool ok = false;
    ringbuffer_empty_buffer e;
    ringbuffer_reader r;
    if (ringbuffer_get_empty_buffer(rb, 100, &e) == 0) {
        ringbuffer_push_unit(rb, &e);
        if (ringbuffer_attach(kKey, &r) == 0) {
            static int calls;
            int reg = ringbuffer_register_latest_cb(rb, [](void *) { calls++; }, nullptr);
            ringbuffer_unit u;
            int got = ringbuffer_get_latest_unit(&r, &u);
            if (got == 0)
                ringbuffer_put_unit(&r, &u);
            ok = reg == 0 && got == 0;
            ringbuffer_detach(&r);
        }
    }
    EXPECT_EQ(ringbuffer_destroy(rb), 0);
    return ok;
}

TEST(AllocFailure, RingLife) {
    long needed = alloc_fail::sweep([](long) { return ring_life(); },
                                    [](long k, bool ok) { EXPECT_FALSE(ok) << "allocation " << k; });
    EXPECT_GE(needed, 3);  // ring record, data area, callback node
    EXPECT_TRUE(ring_life());
}

TEST(AllocFailure, RunningACommand) {
    // The parent allocates nothing to run a command: the child cannot be
    // left unreaped by an allocation failing half-way.
    long needed = alloc_fail::sweep([](long) { return ozmo_system("exit 0") == 0; },
                                    [](long k, bool) { ADD_FAILURE() << "allocation " << k; }, 50);
    EXPECT_EQ(needed, 0);
    EXPECT_EQ(ozmo_system("exit 0"), 0);
}

}  // namespace

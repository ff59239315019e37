#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "basalt.h"
#include "wait.h"

namespace {

// How long a test waits for another thread to reach a point.
constexpr int kWaitMs = 10000;

int fresh_key() {
    static std::atomic<int> next{7000};
    return next++;
}

// A ring of `size` bytes and `count` slots with one attached consumer.
struct Ring : ::testing::Test {
    int key = fresh_key();
    ringbuffer *rb = nullptr;
    ringbuffer_reader rd{};

    void make(unsigned size, unsigned count) {
        rb = ringbuffer_create(key, size, count);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(ringbuffer_attach(key, &rd), 0);
    }
    void SetUp() override { make(1000, 8); }
    void TearDown() override {
        ringbuffer_detach(&rd);
        ringbuffer_destroy(rb);
    }
    void remake(unsigned size, unsigned count) {
        TearDown();
        key = fresh_key();
        make(size, count);
    }

    // Reserves len bytes, fills them with `fill` and publishes; returns the offset.
    uint32_t push(uint32_t len, uint8_t fill = 0xAB) {
        ringbuffer_empty_buffer b;
        EXPECT_EQ(ringbuffer_get_empty_buffer(rb, len, &b), 0) << "reserve " << len;
        memset(b.data, fill, b.len);
        ringbuffer_push_unit(rb, &b);
        return b.offset;
    }
    int reserve(uint32_t len, uint32_t *offset = nullptr) {
        ringbuffer_empty_buffer b{};
        int rc = ringbuffer_get_empty_buffer(rb, len, &b);
        if (rc == 0 && offset)
            *offset = b.offset;
        return rc;
    }
};

std::vector<std::string> g_calls;
void note_a(void *arg) { g_calls.push_back(std::string("a:") + static_cast<const char *>(arg)); }
void note_b(void *arg) { g_calls.push_back(std::string("b:") + static_cast<const char *>(arg)); }

TEST_F(Ring, NewRingHasNoUnitAndRunsLatestCallbacks) {
    g_calls.clear();
    char one[] = "1", two[] = "2";
    ASSERT_EQ(ringbuffer_register_latest_cb(rb, note_a, one), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(rb, note_b, two), 0);
    ringbuffer_unit u;
    EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"b:2", "a:1"})) << "newest registration first";
    EXPECT_EQ(ringbuffer_get_next_unit(&rd, &u), RB_ERR_NO_NEW_UNIT);
    EXPECT_EQ(ringbuffer_get_current_unit(&rd, &u), RB_ERR_NO_UNIT);
    // Left registered on purpose: they are freed with the ring (ASan checks).
}

TEST_F(Ring, FirstUnitStartsAtZeroInSlotZeroWithSeqOne) {
    uint32_t off = 99;
    ASSERT_EQ(reserve(100, &off), 0);
    EXPECT_EQ(off, 0u);
    ASSERT_EQ(reserve(100, &off), 0);
    EXPECT_EQ(off, 0u) << "a reservation is not recorded";
    const time_t before = time(nullptr);
    EXPECT_EQ(push(100, 0x5A), 0u);
    ringbuffer_unit u;
    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
    EXPECT_EQ(u.index, 0);
    EXPECT_EQ(rd.seq, 1u);
    EXPECT_EQ(u.len, 100u);
    EXPECT_EQ(u.data, rb->data);
    EXPECT_EQ(u.data[99], 0x5A);
    EXPECT_GE(u.timestamp, before);
    EXPECT_LE(u.timestamp, time(nullptr));
    EXPECT_EQ(rb->slots[0].holds, 1);
    EXPECT_EQ(ringbuffer_put_unit(&rd, &u), 0);
    EXPECT_EQ(rb->slots[0].holds, 0);
    EXPECT_EQ(push(50), 100u) << "units follow each other";
}

TEST_F(Ring, FreshConsumerNeedsGetLatest) {
    push(10);
    push(10);
    ringbuffer_unit u;
    EXPECT_EQ(ringbuffer_get_next_unit(&rd, &u), RB_ERR_NO_UNIT);
    EXPECT_EQ(ringbuffer_get_next_unit(&rd, &u), RB_ERR_NO_UNIT) << "the cursor did not move";
    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
    EXPECT_EQ(rd.seq, 2u);
    ringbuffer_put_unit(&rd, &u);
    EXPECT_EQ(ringbuffer_get_next_unit(&rd, &u), RB_ERR_NO_NEW_UNIT);
    push(10);
    ASSERT_EQ(ringbuffer_get_next_unit(&rd, &u), 0);
    EXPECT_EQ(rd.seq, 3u);
    EXPECT_EQ(u.index, 2);
    ringbuffer_put_unit(&rd, &u);
}

// Runs fn on another thread and reports whether it finished in time; the
// size check must answer without the ring's lock, which the caller holds.
template <typename Fn>
bool finishes_while_locked(pthread_mutex_t *lock, Fn fn) {
    pthread_mutex_lock(lock);
    auto f = std::async(std::launch::async, fn);
    bool done = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    pthread_mutex_unlock(lock);
    f.wait();
    return done;
}

TEST_F(Ring, WholeAreaReservationAndOneByteMore) {
    push(300);
    push(300);
    uint32_t off = 1;
    ASSERT_EQ(reserve(1000, &off), 0) << "nothing is held";
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(rb->slots[0].valid, 0) << "the whole area is about to be overwritten";
    EXPECT_EQ(rb->slots[1].valid, 0);
    ringbuffer_unit u;
    EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);

    int rc = 0;
    EXPECT_TRUE(finishes_while_locked(&rb->lock, [&] { rc = reserve(1001); }));
    EXPECT_EQ(rc, RB_ERR_NO_SPACE);

    push(1000);
    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
    EXPECT_EQ(reserve(1000), RB_ERR_NO_SPACE) << "the held unit covers the area";
    EXPECT_EQ(reserve(1), RB_ERR_NO_SPACE);
    ringbuffer_put_unit(&rd, &u);
    EXPECT_EQ(reserve(1000), 0);
}

TEST_F(Ring, ShortTailStaysUnusedAndRegionWrapsToZero) {
    EXPECT_EQ(push(600), 0u);
    uint32_t off = 1;
    ASSERT_EQ(reserve(401, &off), 0);
    EXPECT_EQ(off, 0u) << "400 bytes of tail are too short";
    EXPECT_EQ(rb->slots[0].valid, 0) << "the unit at 0 is invalidated";
    ringbuffer_unit u;
    EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);
    ASSERT_EQ(reserve(400, &off), 0);
    EXPECT_EQ(off, 600u) << "an exact fit uses the tail";
}

TEST_F(Ring, RegionSlidesPastHeldUnitAndFailsAfterOneWrap) {
    push(300, 1);  // [0, 300)
    push(300, 2);  // [300, 600)
    push(300, 3);  // [600, 900)
    ringbuffer_unit held;
    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &held), 0);  // pins [600, 900)
    ringbuffer_reader first;
    ASSERT_EQ(ringbuffer_attach(key, &first), 0);
    ringbuffer_unit held0;
    // Pin unit 1 too: place the second cursor on it through the slot.
    first.seq = 0;
    first.index = 7;
    ASSERT_EQ(ringbuffer_get_next_unit(&first, &held0), 0);
    ASSERT_EQ(first.seq, 1u);

    uint32_t off = 1;
    // Tail 100 < 200: wrap to 0, slide past [0, 300): lands at 300.
    ASSERT_EQ(reserve(200, &off), 0);
    EXPECT_EQ(off, 300u);
    EXPECT_EQ(rb->slots[1].valid, 0) << "unit 2 is overwritten";
    EXPECT_EQ(rb->slots[0].valid, 1);
    EXPECT_EQ(rb->slots[2].valid, 1);
    // 301 bytes: after the wrap, 300..600 is free but too short before the
    // held unit at 600, which leads past the end: no second wrap.
    EXPECT_EQ(reserve(301), RB_ERR_NO_SPACE);
    EXPECT_EQ(rb->slots[0].valid, 1) << "a failed reservation invalidates nothing";
    EXPECT_EQ(rb->slots[2].valid, 1);
    ASSERT_EQ(reserve(300, &off), 0);
    EXPECT_EQ(off, 300u);
    EXPECT_EQ(held.data[0], 3);
    EXPECT_EQ(held0.data[0], 1);
    ringbuffer_put_unit(&rd, &held);
    ringbuffer_put_unit(&first, &held0);
    ringbuffer_detach(&first);
}

TEST_F(Ring, LappedConsumerLosesNextUnitThenResyncs) {
    struct Case {
        unsigned ahead;  // units published past the consumer's own
        int want;
    };
    for (Case c : {Case{1, 0}, Case{8, 0}, Case{9, RB_ERR_NO_UNIT}, Case{20, RB_ERR_NO_UNIT}}) {
        SCOPED_TRACE("ahead " + std::to_string(c.ahead));
        remake(100000, 8);
        push(10);
        ringbuffer_unit u;
        ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
        ringbuffer_put_unit(&rd, &u);
        for (unsigned i = 0; i < c.ahead; ++i)
            push(10);
        EXPECT_EQ(ringbuffer_get_next_unit(&rd, &u), c.want);
        if (c.want == 0) {
            EXPECT_EQ(rd.seq, 2u);
            ringbuffer_put_unit(&rd, &u);
            continue;
        }
        EXPECT_EQ(rd.seq, 1u) << "the cursor stays where it was";
        ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
        EXPECT_EQ(rd.seq, 1 + c.ahead);
        ringbuffer_put_unit(&rd, &u);
    }
}

TEST_F(Ring, NextUnitInvalidatedByReservationIsLost) {
    remake(100, 8);
    push(60);
    ringbuffer_unit u;
    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
    ringbuffer_put_unit(&rd, &u);
    push(30);   // [60, 90)
    push(50);   // wraps to [0, 50)
    push(50);   // [50, 100): overwrites unit 2
    EXPECT_EQ(ringbuffer_get_next_unit(&rd, &u), RB_ERR_NO_UNIT);
}

TEST_F(Ring, SequenceWrapsAtModulusAndGetNextFollows) {
    push(10);
    ringbuffer_unit u;
    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
    ringbuffer_put_unit(&rd, &u);
    // Fast-forward the stream: the newest unit and the cursor stand on
    // 2147483645 as after that many publications.
    rb->slots[rb->write_index].seq = 2147483645u;
    rd.seq = 2147483645u;
    push(10);
    push(10);
    push(10);
    for (uint32_t want : {2147483646u, 0u, 1u}) {
        ASSERT_EQ(ringbuffer_get_next_unit(&rd, &u), 0) << want;
        EXPECT_EQ(rd.seq, want);
        ringbuffer_put_unit(&rd, &u);
    }
    EXPECT_EQ(ringbuffer_get_next_unit(&rd, &u), RB_ERR_NO_NEW_UNIT);
}

TEST_F(Ring, CurrentUnitAddsSecondPin) {
    push(10);
    ringbuffer_unit u, again;
    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
    ASSERT_EQ(ringbuffer_get_current_unit(&rd, &again), 0);
    EXPECT_EQ(again.data, u.data);
    EXPECT_EQ(rb->slots[u.index].holds, 2);
    EXPECT_EQ(rd.seq, 1u);
    ringbuffer_put_unit(&rd, &u);
    ringbuffer_put_unit(&rd, &again);
    for (int i = 0; i < 8; ++i)
        push(10);
    EXPECT_EQ(ringbuffer_get_current_unit(&rd, &again), RB_ERR_NO_UNIT) << "its slot was reused";
}

std::vector<intptr_t> g_pushes;
void on_push_1(void *arg) { g_pushes.push_back(reinterpret_cast<intptr_t>(arg)); }
void on_push_2(void *arg) { g_pushes.push_back(100 + reinterpret_cast<intptr_t>(arg)); }

TEST_F(Ring, CallbackRegistration) {
    g_pushes.clear();
    auto arg = [](intptr_t v) { return reinterpret_cast<void *>(v); };
    EXPECT_EQ(ringbuffer_register_push_cb(rb, on_push_1, arg(1)), 0);
    EXPECT_EQ(ringbuffer_register_push_cb(rb, on_push_1, arg(2)), -1) << "same function, other argument";
    EXPECT_EQ(ringbuffer_register_push_cb(rb, on_push_2, arg(3)), 0);
    EXPECT_EQ(ringbuffer_register_latest_cb(rb, on_push_1, arg(4)), 0) << "the lists are separate";
    push(10);
    EXPECT_EQ(g_pushes, (std::vector<intptr_t>{103, 1}));
    EXPECT_EQ(ringbuffer_unregister_push_cb(rb, on_push_1), 0);
    EXPECT_EQ(ringbuffer_unregister_push_cb(rb, on_push_1), -1);
    push(10);
    EXPECT_EQ(g_pushes, (std::vector<intptr_t>{103, 1, 103}));
    EXPECT_EQ(ringbuffer_unregister_latest_cb(rb, on_push_2), -1);
    EXPECT_EQ(ringbuffer_unregister_latest_cb(rb, on_push_1), 0);
    EXPECT_EQ(ringbuffer_register_push_cb(nullptr, on_push_1, nullptr), -1);
    EXPECT_EQ(ringbuffer_register_latest_cb(rb, nullptr, nullptr), -1);
    EXPECT_EQ(ringbuffer_unregister_push_cb(nullptr, on_push_1), -1);
    EXPECT_EQ(ringbuffer_unregister_latest_cb(rb, nullptr), -1);
}

std::vector<int> g_order;
template <int I>
void record(void *) {
    g_order.push_back(I);  // distinct bodies: each instance keeps its own address
}

template <int... I>
std::vector<ringbuffer_cb> callbacks(std::integer_sequence<int, I...>) {
    return {record<I>...};
}

TEST_F(Ring, FortyLatestCallbacksAllRun) {
    constexpr int kMany = 40;
    auto cbs = callbacks(std::make_integer_sequence<int, kMany>());
    for (int i = 0; i < kMany; ++i) {
        ASSERT_EQ(ringbuffer_register_latest_cb(rb, cbs[i], nullptr), 0) << i;
        ASSERT_EQ(ringbuffer_register_push_cb(rb, cbs[i], nullptr), 0) << i;
    }
    std::vector<int> newest_first;
    for (int i = kMany - 1; i >= 0; --i)
        newest_first.push_back(i);
    g_order.clear();
    ringbuffer_unit u;
    EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);
    EXPECT_EQ(g_order, newest_first) << "latest callbacks";
    g_order.clear();
    push(10);
    EXPECT_EQ(g_order, newest_first) << "push callbacks";
}

// A latest callback that unregisters a later one and itself: neither runs
// again once its unregister has returned, in this walk or the next.
struct Unregistering {
    ringbuffer *rb;
    std::vector<std::string> calls;
};
Unregistering *g_unreg = nullptr;
void later_one(void *) { g_unreg->calls.push_back("later"); }
void kept_one(void *) { g_unreg->calls.push_back("kept"); }
void removes_later_and_itself(void *);
void removes_later_and_itself(void *) {
    g_unreg->calls.push_back("remover");
    EXPECT_EQ(ringbuffer_unregister_latest_cb(g_unreg->rb, later_one), 0);
    EXPECT_EQ(ringbuffer_unregister_latest_cb(g_unreg->rb, removes_later_and_itself), 0);
}

TEST_F(Ring, UnregisterFromLatestCallbackTakesEffectAtOnce) {
    Unregistering world{rb, {}};
    g_unreg = &world;
    ASSERT_EQ(ringbuffer_register_latest_cb(rb, later_one, nullptr), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(rb, kept_one, nullptr), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(rb, removes_later_and_itself, nullptr), 0);
    ringbuffer_unit u;
    EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"remover", "kept"}));
    EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);
    EXPECT_EQ(world.calls, (std::vector<std::string>{"remover", "kept", "kept"}));
    g_unreg = nullptr;
}

// While a consumer's latest callback runs, another thread unregisters it
// with the waiting form and then would free its argument: that unregister
// must not return before the callback has, also when a plain unregister
// took the registration away first. The callback lingers long enough for
// an unregister that does not wait to return under it.
struct Lingering {
    std::atomic<bool> entered{false}, unregistering{false}, unregistered{false};
    bool unregistered_under_the_callback = false;
};
void lingering_cb(void *arg) {
    auto *l = static_cast<Lingering *>(arg);
    l->entered = true;
    testsupport::wait_for([&] { return l->unregistering.load(); }, kWaitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    l->unregistered_under_the_callback = l->unregistered.load();
}

TEST_F(Ring, UnregisterSyncWaitsForTheRunningLatestCallback) {
    for (bool plain_first : {false, true}) {
        SCOPED_TRACE(plain_first ? "after a plain unregister" : "registered");
        Lingering l;
        ASSERT_EQ(ringbuffer_register_latest_cb(rb, lingering_cb, &l), 0);
        std::thread consumer([&] {
            ringbuffer_unit u;
            EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);
        });
        testsupport::wait_for([&] { return l.entered.load(); }, kWaitMs);
        ASSERT_TRUE(l.entered);
        if (plain_first) {
            EXPECT_EQ(ringbuffer_unregister_latest_cb(rb, lingering_cb), 0);
        }
        l.unregistering = true;
        EXPECT_EQ(ringbuffer_unregister_latest_cb_sync(rb, lingering_cb), plain_first ? -1 : 0);
        l.unregistered = true;
        consumer.join();
        EXPECT_FALSE(l.unregistered_under_the_callback);
    }
}

// Consumers keep walking the latest callbacks of an empty ring while
// another thread registers a callback and takes it away again with the
// waiting form: no call of it may be running, or start, once that has
// returned.
struct Watched {
    std::atomic<int> calls{0}, late{0};
    std::atomic<bool> gone{false};
};
void watched_cb(void *arg) {
    auto *w = static_cast<Watched *>(arg);
    if (w->gone)
        ++w->late;
    ++w->calls;
    std::this_thread::yield();
    if (w->gone)
        ++w->late;
}

TEST_F(Ring, NoLatestCallAfterUnregisterSyncReturns) {
    Watched w;
    std::atomic<bool> stop{false};
    std::vector<std::thread> consumers;
    for (int t = 0; t < 2; ++t) {
        consumers.emplace_back([&] {
            ringbuffer_reader r;
            ASSERT_EQ(ringbuffer_attach(key, &r), 0);
            ringbuffer_unit u;
            while (!stop)
                EXPECT_EQ(ringbuffer_get_latest_unit(&r, &u), RB_ERR_NO_UNIT);
            ringbuffer_detach(&r);
        });
    }
    for (int round = 0; round < 300; ++round) {
        w.gone = false;
        const int before = w.calls;
        ASSERT_EQ(ringbuffer_register_latest_cb(rb, watched_cb, &w), 0);
        testsupport::wait_for([&] { return w.calls != before; }, kWaitMs);
        EXPECT_EQ(ringbuffer_unregister_latest_cb_sync(rb, watched_cb), 0);
        w.gone = true;
        std::this_thread::yield();
    }
    stop = true;
    for (auto &c : consumers)
        c.join();
    EXPECT_EQ(w.late.load(), 0) << "calls seen after the waiting unregister returned";
}

// The unregistering thread holds a lock of its own that the running latest
// callback takes. The plain unregister removes and returns, so the caller
// lets the lock go and the callback gets it; an unregister that waited for
// the callback would keep the lock from it for ever (the callback gives up
// after a generous while and reports it).
struct TakesCallersLock {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<bool> entered{false};
    int locked = -1;
};
void takes_callers_lock(void *arg) {
    auto *t = static_cast<TakesCallersLock *>(arg);
    t->entered = true;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    t->locked = pthread_mutex_timedlock(&t->lock, &until);
    if (t->locked == 0)
        pthread_mutex_unlock(&t->lock);
}

TEST_F(Ring, UnregisterHoldingALockTheCallbackTakesReturns) {
    TakesCallersLock t;
    ASSERT_EQ(ringbuffer_register_latest_cb(rb, takes_callers_lock, &t), 0);
    pthread_mutex_lock(&t.lock);
    std::thread consumer([&] {
        ringbuffer_unit u;
        EXPECT_EQ(ringbuffer_get_latest_unit(&rd, &u), RB_ERR_NO_UNIT);
    });
    testsupport::wait_for([&] { return t.entered.load(); }, kWaitMs);
    EXPECT_TRUE(t.entered);
    EXPECT_EQ(ringbuffer_unregister_latest_cb(rb, takes_callers_lock), 0);
    pthread_mutex_unlock(&t.lock);
    consumer.join();
    EXPECT_EQ(t.locked, 0) << "the unregister waited for the callback that waited for the caller's lock";
}

// Consumers keep calling get latest on an empty ring (so every call walks
// the latest callbacks) while another thread registers and unregisters
// them: the walk must never touch a registration after it is freed.
std::atomic<int> g_latest_runs{0};
void count_run(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }
void count_run2(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }

TEST_F(Ring, LatestWalkSurvivesConcurrentUnregister) {
    std::atomic<bool> stop{false};
    std::atomic<int> churn{0};
    std::thread churner([&] {
        while (!stop) {
            ringbuffer_register_latest_cb(rb, count_run, &g_latest_runs);
            ringbuffer_register_latest_cb(rb, count_run2, &g_latest_runs);
            ringbuffer_unregister_latest_cb(rb, count_run);
            ringbuffer_unregister_latest_cb(rb, count_run2);
            ++churn;
        }
    });
    std::vector<std::thread> consumers;
    for (int t = 0; t < 2; ++t) {
        consumers.emplace_back([&] {
            ringbuffer_reader r;
            ASSERT_EQ(ringbuffer_attach(key, &r), 0);
            ringbuffer_unit u;
            for (int i = 0; i < 20000; ++i)
                EXPECT_EQ(ringbuffer_get_latest_unit(&r, &u), RB_ERR_NO_UNIT);
            ringbuffer_detach(&r);
        });
    }
    for (auto &c : consumers)
        c.join();
    stop = true;
    churner.join();
    EXPECT_GT(churn.load(), 0);
}

TEST(RingLifecycle, CreateArguments) {
    const int key = fresh_key();
    EXPECT_EQ(ringbuffer_create(key, 0, 4), nullptr);
    EXPECT_EQ(ringbuffer_create(key, 100, 0), nullptr);
    EXPECT_EQ(ringbuffer_create(key, 100, RINGBUFFER_MAX_SLOTS + 1), nullptr) << "slot index is 16-bit";
    ringbuffer *rb = ringbuffer_create(key, 100, 4);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb->write_index, 3);
    EXPECT_EQ(rb->slots[3].offset, 100u);
    EXPECT_EQ(rb->alive, 1);
    EXPECT_EQ(ringbuffer_create(key, 100, 4), nullptr) << "the key is taken";
    ringbuffer *other = ringbuffer_create(key + 1, 100, RINGBUFFER_MAX_SLOTS);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->write_index, RINGBUFFER_MAX_SLOTS - 1);
    EXPECT_EQ(ringbuffer_destroy(other), 0);
    EXPECT_EQ(ringbuffer_destroy(rb), 0);
    ringbuffer_reader r;
    EXPECT_EQ(ringbuffer_attach(key, &r), -1) << "destroyed rings leave the registry";
    rb = ringbuffer_create(key, 100, 4);
    EXPECT_NE(rb, nullptr) << "the key is free again";
    EXPECT_EQ(ringbuffer_destroy(rb), 0);
    EXPECT_EQ(ringbuffer_destroy(nullptr), 0);
}

TEST(RingLifecycle, DestroyWithConsumerAttachedDefersFree) {
    const int key = fresh_key();
    ringbuffer *rb = ringbuffer_create(key, 100, 4);
    ASSERT_NE(rb, nullptr);
    ASSERT_EQ(ringbuffer_register_push_cb(rb, on_push_1, nullptr), 0);
    ringbuffer_reader a, b;
    ASSERT_EQ(ringbuffer_attach(key, &a), 0);
    ASSERT_EQ(ringbuffer_attach(key, &b), 0);
    EXPECT_EQ(rb->readers, 2);
    g_pushes.clear();
    ringbuffer_empty_buffer e;
    ASSERT_EQ(ringbuffer_get_empty_buffer(rb, 10, &e), 0);
    ringbuffer_push_unit(rb, &e);
    ringbuffer_unit u;
    ASSERT_EQ(ringbuffer_get_latest_unit(&a, &u), 0);
    EXPECT_EQ(ringbuffer_destroy(rb), 0);
    EXPECT_EQ(ringbuffer_get_latest_unit(&a, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_next_unit(&a, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_current_unit(&a, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_put_unit(&a, &u), 0) << "put still releases";
    ringbuffer_reader c;
    EXPECT_EQ(ringbuffer_attach(key, &c), -1);
    EXPECT_EQ(ringbuffer_detach(&a), 0);
    EXPECT_EQ(rb->readers, 1) << "still allocated while b is attached";
    EXPECT_EQ(ringbuffer_detach(&b), 0);  // frees ring, data and the registration
    EXPECT_EQ(ringbuffer_detach(nullptr), 0);
}

// A consumer's latest callback that tears its ring down: it detaches the
// consumer that is running it and destroys the ring, so the ring's memory
// goes with the last reader while the walk over the callbacks is still on
// it. The get must come back without touching freed memory (ASan, memcheck).
struct Teardown {
    ringbuffer *rb;
    ringbuffer_reader *reader;
    const char *steps;  // 'u' unregister itself, 'd' detach, 'x' destroy
};
void tear_down(void *arg) {
    auto *t = static_cast<Teardown *>(arg);
    for (const char *s = t->steps; *s; ++s) {
        if (*s == 'u')
            EXPECT_EQ(ringbuffer_unregister_latest_cb(t->rb, tear_down), 0);
        else if (*s == 'd')
            EXPECT_EQ(ringbuffer_detach(t->reader), 0);
        else
            EXPECT_EQ(ringbuffer_destroy(t->rb), 0);
    }
}
void runs_after_teardown(void *) {}

TEST(RingLifecycle, LatestCallbackDetachesAndDestroysItsRing) {
    for (const char *steps : {"dx", "xd", "udx"}) {
        SCOPED_TRACE(steps);
        const int key = fresh_key();
        ringbuffer *rb = ringbuffer_create(key, 100, 4);
        ASSERT_NE(rb, nullptr);
        ringbuffer_reader r;
        ASSERT_EQ(ringbuffer_attach(key, &r), 0);
        Teardown t{rb, &r, steps};
        ASSERT_EQ(ringbuffer_register_latest_cb(rb, runs_after_teardown, nullptr), 0);
        ASSERT_EQ(ringbuffer_register_latest_cb(rb, tear_down, &t), 0);
        ringbuffer_unit u;
        EXPECT_EQ(ringbuffer_get_latest_unit(&r, &u), RB_ERR_NO_UNIT);
        ringbuffer_reader again;
        EXPECT_EQ(ringbuffer_attach(key, &again), -1) << "the ring is gone";
    }
}

// The same teardown while another thread waits in the waiting unregister
// for that very callback to return: the waiter must not be left on a freed
// ring.
struct TeardownUnderWaiter {
    Teardown t;
    std::atomic<bool> entered{false}, unregistering{false};
};
void tear_down_after_waiter(void *arg) {
    auto *w = static_cast<TeardownUnderWaiter *>(arg);
    w->entered = true;
    testsupport::wait_for([&] { return w->unregistering.load(); }, kWaitMs);
    // Give the waiter time to settle into its wait; it is correct either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ringbuffer_detach(w->t.reader), 0);
    EXPECT_EQ(ringbuffer_destroy(w->t.rb), 0);
}

// The waiter and the last reference race to leave the ring; a few rounds
// give the race a chance to show under ASan.
TEST(RingLifecycle, TeardownInLatestCallbackWhileUnregisterWaits) {
    for (int round = 0; round < 50; ++round) {
        const int key = fresh_key();
        ringbuffer *rb = ringbuffer_create(key, 100, 4);
        ASSERT_NE(rb, nullptr);
        ringbuffer_reader r;
        ASSERT_EQ(ringbuffer_attach(key, &r), 0);
        TeardownUnderWaiter w;
        w.t = {rb, &r, ""};
        ASSERT_EQ(ringbuffer_register_latest_cb(rb, tear_down_after_waiter, &w), 0);
        std::thread consumer([&] {
            ringbuffer_unit u;
            EXPECT_EQ(ringbuffer_get_latest_unit(&r, &u), RB_ERR_NO_UNIT);
        });
        testsupport::wait_for([&] { return w.entered.load(); }, kWaitMs);
        ASSERT_TRUE(w.entered);
        w.unregistering = true;
        EXPECT_EQ(ringbuffer_unregister_latest_cb_sync(rb, tear_down_after_waiter), 0);
        consumer.join();
    }
}

TEST_F(Ring, ArgumentErrors) {
    push(10);
    ringbuffer_unit u;
    ringbuffer_empty_buffer e;
    EXPECT_EQ(ringbuffer_attach(key, nullptr), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_attach(-424242, &rd), -1);
    EXPECT_EQ(ringbuffer_get_empty_buffer(nullptr, 10, &e), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 0, &e), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_empty_buffer(rb, 10, nullptr), RB_ERR_PARAM);
    ringbuffer_push_unit(nullptr, &e);
    ringbuffer_push_unit(rb, nullptr);
    EXPECT_EQ(rb->write_index, 0) << "null push publishes nothing";
    EXPECT_EQ(ringbuffer_get_latest_unit(nullptr, &u), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_latest_unit(&rd, nullptr), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_next_unit(nullptr, &u), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_next_unit(&rd, nullptr), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_current_unit(nullptr, &u), RB_ERR_PARAM);
    ringbuffer_reader bad = rd;
    bad.index = 8;
    EXPECT_EQ(ringbuffer_get_next_unit(&bad, &u), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_current_unit(&bad, &u), RB_ERR_PARAM);

    ASSERT_EQ(ringbuffer_get_latest_unit(&rd, &u), 0);
    ringbuffer_unit wrong = u;
    wrong.index = 8;
    EXPECT_EQ(ringbuffer_put_unit(&rd, &wrong), RB_ERR_PARAM) << "index N";
    EXPECT_EQ(ringbuffer_put_unit(nullptr, &u), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_put_unit(&rd, nullptr), RB_ERR_PARAM);
    EXPECT_EQ(rb->slots[0].holds, 1) << "errors touch nothing";
    EXPECT_EQ(ringbuffer_put_unit(&rd, &u), 0);
    EXPECT_EQ(ringbuffer_put_unit(&rd, &u), RB_ERR_PARAM) << "more puts than gets";
    EXPECT_EQ(rb->slots[0].holds, 0) << "the count does not wrap";
}

}  // namespace

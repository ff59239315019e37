// Ring buffer hand-off against a mutex-and-memcpy queue doing the same job.
//
// Both deliver every unit of one producer to N consumers and let a consumer
// that falls behind skip to the newest unit. The producer's unit is ready
// when it publishes (an encoder writes straight into the ring; for the
// queue it sits in the producer's own buffer and is copied in). Consumers
// look at the unit's header: in place in the ring, after copying it out of
// the queue.
//
// Counters: items_per_second is units published; delivered is units a
// consumer obtained, summed over consumers, per second; allocs counts calls
// to malloc/calloc/realloc made while the producer's loop ran.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "basalt.h"

#define BENCH_COUNT_INITIALLY false
#include "alloc_count.h"

using bench::g_allocs;
using bench::g_counting;

namespace {

constexpr unsigned kSlots = 64;
int g_next_key = 90000;

struct AllocWindow {
    long start;
    AllocWindow() : start(g_allocs.load()) { g_counting = true; }
    long stop() {
        g_counting = false;
        return g_allocs.load() - start;
    }
};

// The CPUs this process may use, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    return cpus;
}

void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// One producer (the benchmark's thread) publishing unit after unit to
// range(1) consumer threads; args are (unit bytes, consumers). Each thread
// is pinned: the producer to the first allowed CPU, consumer k to the next
// ones in turn, so that both contenders meet the same placement instead of
// whatever the scheduler picks in each run.
template <typename Publish, typename Consume>
void drive(benchmark::State &state, Publish publish, Consume consume) {
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::vector<std::thread> threads;
    const std::vector<int> cpus = allowed_cpus();
    const size_t n = cpus.size();
    for (int64_t i = 0; i < state.range(1); ++i)
        threads.emplace_back([&, i] {
            if (n > 1)
                pin_to(cpus[1 + static_cast<size_t>(i) % (n - 1)]);
            consume(stop, delivered);
        });
    if (n > 1)
        pin_to(cpus[0]);
    uint32_t seq = 0;
    AllocWindow allocs;
    for (auto _ : state)
        publish(++seq);
    const long allocated = allocs.stop();
    stop = true;
    for (auto &t : threads)
        t.join();
    if (n > 1) {  // the next benchmark starts from the whole set again
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cpus)
            CPU_SET(c, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["delivered"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
    state.counters["allocs"] = static_cast<double>(allocated);
}

// ---- the ring -------------------------------------------------------------

void count_push(void *arg) { static_cast<std::atomic<uint32_t> *>(arg)->fetch_add(1, std::memory_order_release); }

// Consumers wait for the push callback's count to move instead of polling
// the ring's lock, which the producer needs.
struct RingWorld {
    ringbuffer *rb;
    int key;
    std::atomic<uint32_t> pushes{0};
    explicit RingWorld(unsigned unit) : key(g_next_key++) {
        rb = ringbuffer_create(key, unit * kSlots, kSlots);
        ringbuffer_register_push_cb(rb, count_push, &pushes);
    }
    ~RingWorld() {
        ringbuffer_unregister_push_cb(rb, count_push);
        ringbuffer_destroy(rb);
    }
    void publish(uint32_t seq, unsigned unit) {
        ringbuffer_empty_buffer b;
        while (ringbuffer_get_empty_buffer(rb, unit, &b) != 0)
            std::this_thread::yield();  // a consumer holds the unit in the way
        memcpy(b.data, &seq, sizeof seq);
        ringbuffer_push_unit(rb, &b);
    }
};

void ring_consumer(RingWorld &w, const std::atomic<bool> &stop, std::atomic<long> &delivered) {
    ringbuffer_reader r;
    if (ringbuffer_attach(w.key, &r) != 0)
        return;
    long n = 0;
    bool placed = false;
    uint32_t sink = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        // The push count is the newest sequence number: a consumer standing
        // on it waits without touching the ring.
        if (placed && w.pushes.load(std::memory_order_acquire) == r.seq) {
            std::this_thread::yield();
            continue;
        }
        ringbuffer_unit u;
        int rc = placed ? ringbuffer_get_next_unit(&r, &u) : ringbuffer_get_latest_unit(&r, &u);
        if (rc == 0) {
            uint32_t seq;
            memcpy(&seq, u.data, sizeof seq);
            sink += seq;
            ringbuffer_put_unit(&r, &u);
            placed = true;
            ++n;
        } else if (rc == RB_ERR_NO_UNIT) {
            placed = false;
        }
    }
    benchmark::DoNotOptimize(sink);
    delivered += n;
    ringbuffer_detach(&r);
}

void BM_RingThroughput(benchmark::State &state) {
    const unsigned unit = static_cast<unsigned>(state.range(0));
    RingWorld w(unit);
    drive(
        state, [&](uint32_t seq) { w.publish(seq, unit); },
        [&](const std::atomic<bool> &stop, std::atomic<long> &delivered) { ring_consumer(w, stop, delivered); });
}

void BM_RingGetPut(benchmark::State &state) {
    const unsigned unit = static_cast<unsigned>(state.range(0));
    RingWorld w(unit);
    w.publish(1, unit);
    ringbuffer_reader r;
    ringbuffer_attach(w.key, &r);
    AllocWindow allocs;
    for (auto _ : state) {
        ringbuffer_unit u;
        ringbuffer_get_latest_unit(&r, &u);
        benchmark::DoNotOptimize(u.data[0]);
        ringbuffer_put_unit(&r, &u);
    }
    state.counters["allocs"] = static_cast<double>(allocs.stop());
    ringbuffer_detach(&r);
}

// Producer cost alone, by ring size: reserve and publish one unit on a ring
// of range(0) slots whose area holds exactly that many units, so that every
// reservation lands on the oldest unit and invalidates it.
void BM_RingReservePush(benchmark::State &state) {
    constexpr unsigned kUnit = 1024;
    const unsigned slots = static_cast<unsigned>(state.range(0));
    const int key = g_next_key++;
    ringbuffer *rb = ringbuffer_create(key, kUnit * slots, slots);
    AllocWindow allocs;
    for (auto _ : state) {
        ringbuffer_empty_buffer b;
        ringbuffer_get_empty_buffer(rb, kUnit, &b);
        ringbuffer_push_unit(rb, &b);
    }
    state.counters["allocs"] = static_cast<double>(allocs.stop());
    ringbuffer_destroy(rb);
}

// ---- the copying queue ----------------------------------------------------

struct CopyQueue {
    std::mutex lock;
    std::vector<char> slots;
    unsigned unit;
    uint64_t newest = 0;  // sequence of the newest unit; unit s sits in slot s % kSlots
    std::atomic<uint64_t> published{0};  // newest, readable without the lock

    explicit CopyQueue(unsigned u) : slots(size_t{u} * kSlots), unit(u) {}

    void push(const char *src) {
        std::lock_guard<std::mutex> g(lock);
        ++newest;
        memcpy(&slots[(newest % kSlots) * unit], src, unit);
        published.store(newest, std::memory_order_release);
    }
    // Copies the unit after *cursor into dst; skips to the newest one when
    // the wanted unit has been overwritten. False when there is nothing new.
    bool pop(uint64_t *cursor, char *dst) {
        if (published.load(std::memory_order_acquire) == *cursor)
            return false;
        std::lock_guard<std::mutex> g(lock);
        if (*cursor == newest)
            return false;
        uint64_t want = *cursor + 1;
        if (newest - want >= kSlots || *cursor == 0)
            want = newest;
        memcpy(dst, &slots[(want % kSlots) * unit], unit);
        *cursor = want;
        return true;
    }
};

void queue_consumer(CopyQueue &q, const std::atomic<bool> &stop, std::atomic<long> &delivered) {
    std::vector<char> buf(q.unit);
    uint64_t cursor = 0;
    long n = 0;
    uint32_t sink = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        if (q.pop(&cursor, buf.data())) {
            uint32_t seq;
            memcpy(&seq, buf.data(), sizeof seq);
            sink += seq;
            ++n;
        } else {
            std::this_thread::yield();
        }
    }
    benchmark::DoNotOptimize(sink);
    delivered += n;
}

void BM_CopyQueueThroughput(benchmark::State &state) {
    const unsigned unit = static_cast<unsigned>(state.range(0));
    CopyQueue q(unit);
    std::vector<char> frame(unit, 'x');
    drive(
        state,
        [&](uint32_t seq) {
            memcpy(frame.data(), &seq, sizeof seq);
            q.push(frame.data());
        },
        [&](const std::atomic<bool> &stop, std::atomic<long> &delivered) { queue_consumer(q, stop, delivered); });
}

void BM_CopyQueueGetPut(benchmark::State &state) {
    const unsigned unit = static_cast<unsigned>(state.range(0));
    CopyQueue q(unit);
    std::vector<char> frame(unit, 'x'), out(unit);
    q.push(frame.data());
    for (auto _ : state) {
        uint64_t cursor = 0;  // always behind: copies the newest unit out
        q.pop(&cursor, out.data());
        benchmark::DoNotOptimize(out[0]);
    }
}

void unit_and_consumers(benchmark::internal::Benchmark *b) {
    for (int consumers : {0, 1, 2, 4, 8, 16})
        b->Args({1024, consumers});
    for (int consumers : {0, 1, 4, 8})
        b->Args({64 * 1024, consumers});
    b->ArgNames({"unit", "consumers"})->UseRealTime()->MinTime(0.3);
}

BENCHMARK(BM_RingReservePush)->Arg(16)->Arg(64)->Arg(256)->Arg(1024)->ArgName("slots");
BENCHMARK(BM_RingGetPut)->Arg(1024)->Arg(64 * 1024)->ArgName("unit");
BENCHMARK(BM_CopyQueueGetPut)->Arg(1024)->Arg(64 * 1024)->ArgName("unit");
BENCHMARK(BM_RingThroughput)->Apply(unit_and_consumers);
BENCHMARK(BM_CopyQueueThroughput)->Apply(unit_and_consumers);

}  // namespace

BENCHMARK_MAIN();

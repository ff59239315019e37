// One producer and four consumers on one ring for about a second.
//
// Every unit carries its sequence number, its length and a checksum of a
// payload derived from the sequence number. Consumers check each unit twice
// while they hold it, so a unit overwritten under a consumer shows up as a
// checksum mismatch here and as a data race under TSan.
//
// A consumer may hold a unit only until the producer has published
// slot_count further units. The test keeps that rule without slowing the
// ring down otherwise: before each get a consumer announces the oldest
// sequence number it may obtain, and the producer does not publish a unit
// that would reuse an announced unit's slot. An announcement can race with
// a push already past its check; such pushes are at most one beyond the
// `published` value that the consumer reads after announcing, so a unit
// older than that bound is released unread (and must have been reported
// lost when its slot had been reused before the get). The rule holds until
// the very end: a producer waiting on an announcement when the test stops
// gives up its unit instead of publishing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "basalt.h"

namespace {

constexpr int kKey = 424201;
constexpr unsigned kSlots = 16;
// Mostly small units with some large ones: the stream laps the slots at
// some times and the data area at others, so both ways of losing a unit
// (slot reused, region reserved again) and the slide past held units occur.
constexpr unsigned kArea = 16 * 1024;
constexpr uint32_t kSmall[2] = {16, 512};
constexpr uint32_t kLarge[2] = {2048, 6144};
constexpr int kConsumers = 4;
constexpr uint64_t kNone = UINT64_MAX;
constexpr auto kMinRun = std::chrono::seconds(3);
constexpr auto kMaxRun = std::chrono::seconds(60);

struct Header {
    uint32_t seq;
    uint32_t len;
    uint32_t checksum;
};

uint32_t payload_byte_seed(uint32_t seq) { return seq * 2654435761u + 1; }

uint32_t fill_payload(uint8_t *p, size_t n, uint32_t seq) {
    uint32_t x = payload_byte_seed(seq), sum = 2166136261u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<uint8_t>(x);
        sum = (sum ^ p[i]) * 16777619u;
    }
    return sum;
}

uint32_t checksum(const uint8_t *p, size_t n) {
    uint32_t sum = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        sum = (sum ^ p[i]) * 16777619u;
    return sum;
}

enum class Style { Next, Latest, Mixed, Slow };

struct ConsumerStats {
    uint64_t verified = 0, lost = 0, no_new = 0, released_unread = 0, corrupt = 0;
    uint64_t order_errors = 0, missed_loss = 0, current_errors = 0;
};

struct World {
    ringbuffer *rb = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> published{0};
    std::atomic<uint64_t> announce[kConsumers];
    std::atomic<uint64_t> verified[kConsumers];
    std::atomic<uint64_t> losses[kConsumers];
    std::atomic<uint64_t> pushes_seen{0};
    uint64_t no_space = 0, produced = 0;

    World() {
        for (int i = 0; i < kConsumers; ++i) {
            announce[i] = kNone;
            verified[i] = 0;
            losses[i] = 0;
        }
    }

    bool may_publish(uint32_t v) const {
        for (const auto &a : announce) {
            const uint64_t l = a.load();
            if (l != kNone && l + kSlots <= v)
                return false;
        }
        return true;
    }
};

void count_push(void *arg) { static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(1, std::memory_order_relaxed); }

void produce(World &w) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<uint32_t> small(kSmall[0], kSmall[1]), large(kLarge[0], kLarge[1]);
    uint32_t seq = 0;
    while (!w.stop.load()) {
        const uint32_t len = rng() % 4 ? small(rng) : large(rng);
        ringbuffer_empty_buffer b;
        int rc = ringbuffer_get_empty_buffer(w.rb, len, &b);
        if (rc == RB_ERR_NO_SPACE) {  // held units fill the area: drop this one
            ++w.no_space;
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(rc, 0);
        const uint32_t v = seq + 1;
        Header h{v, len, fill_payload(b.data + sizeof(Header), len - sizeof(Header), v)};
        memcpy(b.data, &h, sizeof h);
        // Stopping must not lift the wait: a consumer still in its step holds
        // the unit this push would overwrite. The reservation is dropped.
        while (!w.may_publish(v)) {
            if (w.stop.load())
                return;
            std::this_thread::yield();
        }
        ringbuffer_push_unit(w.rb, &b);
        seq = v;
        w.published.store(v);
        ++w.produced;
    }
}

// Checks the unit's bytes against what the producer wrote for `seq`.
bool intact(const ringbuffer_unit &u, uint32_t seq) {
    Header h;
    if (u.len < sizeof h)
        return false;
    memcpy(&h, u.data, sizeof h);
    return h.seq == seq && h.len == u.len &&
           h.checksum == checksum(u.data + sizeof h, u.len - sizeof h);
}

struct Consumer {
    World &w;
    int id;
    Style style;
    ringbuffer_reader r{};
    ConsumerStats st;
    uint32_t last = 0;    // last sequence number obtained
    bool placed = false;  // the cursor stands on a unit of the stream
    std::mt19937 rng;

    Consumer(World &world, int i, Style s) : w(world), id(i), style(s), rng(100 + i) {}

    bool want_latest() {
        if (!placed || style == Style::Latest)
            return true;
        return style == Style::Mixed && rng() % 4 == 0;
    }

    void read_held(const ringbuffer_unit &u) {
        if (!intact(u, r.seq))
            ++st.corrupt;
        if (style == Style::Mixed) {
            ringbuffer_unit again;
            if (ringbuffer_get_current_unit(&r, &again) != 0 || again.data != u.data)
                ++st.current_errors;
            else
                ringbuffer_put_unit(&r, &again);
        }
        std::this_thread::yield();
        if (!intact(u, r.seq))  // still the same bytes after a while
            ++st.corrupt;
        ++st.verified;
        w.verified[id].store(st.verified);
    }

    void step() {
        const bool latest = want_latest();
        const uint32_t announced = latest ? w.published.load() : r.seq + 1;
        w.announce[id].store(announced);
        const uint32_t p = w.published.load();
        ringbuffer_unit u;
        const int rc = latest ? ringbuffer_get_latest_unit(&r, &u) : ringbuffer_get_next_unit(&r, &u);
        if (rc == 0) {
            const uint32_t s = r.seq;
            if (latest ? s < last || s < p : s != last + 1)
                ++st.order_errors;
            if (!latest && uint64_t{s} + kSlots <= p)
                ++st.missed_loss;  // its slot was reused before the get
            last = s;
            placed = true;
            if (uint64_t{s} + kSlots > uint64_t{p} + 1)
                read_held(u);
            else
                ++st.released_unread;
            ringbuffer_put_unit(&r, &u);
        } else if (rc == RB_ERR_NO_UNIT) {
            ++st.lost;
            w.losses[id].store(st.lost);
            placed = false;  // lapped: resynchronise on the newest unit
        } else if (rc == RB_ERR_NO_NEW_UNIT) {
            ++st.no_new;
        } else {
            ADD_FAILURE() << "consumer " << id << " got " << rc;
        }
        w.announce[id].store(kNone);
        if (rc == RB_ERR_NO_NEW_UNIT || rc == RB_ERR_NO_UNIT)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (style == Style::Slow && rc == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(300));
    }

    void run() {
        ASSERT_EQ(ringbuffer_attach(kKey, &r), 0);
        while (!w.stop.load())
            step();
        ringbuffer_detach(&r);
    }
};

TEST(RingStress, OneProducerFourConsumers) {
    World w;
    w.rb = ringbuffer_create(kKey, kArea, kSlots);
    ASSERT_NE(w.rb, nullptr);
    ASSERT_EQ(ringbuffer_register_push_cb(w.rb, count_push, &w.pushes_seen), 0);

    std::vector<Consumer> consumers;
    const Style styles[kConsumers] = {Style::Next, Style::Latest, Style::Mixed, Style::Slow};
    for (int i = 0; i < kConsumers; ++i)
        consumers.emplace_back(w, i, styles[i]);
    std::vector<std::thread> threads;
    for (auto &c : consumers)
        threads.emplace_back([&c] { c.run(); });
    std::thread producer([&w] { produce(w); });

    // Run at least kMinRun, and until every consumer has read units and the
    // slow one has been lapped; the upper bound only guards against a hang.
    const auto t0 = std::chrono::steady_clock::now();
    auto enough = [&] {
        for (int i = 0; i < kConsumers; ++i)
            if (w.verified[i].load() < 50)
                return false;
        return w.losses[kConsumers - 1].load() > 0;
    };
    while (std::chrono::steady_clock::now() - t0 < kMinRun ||
           (!enough() && std::chrono::steady_clock::now() - t0 < kMaxRun))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    w.stop = true;
    producer.join();
    for (auto &t : threads)
        t.join();

    EXPECT_TRUE(enough()) << "the consumers made no progress";
    EXPECT_EQ(w.pushes_seen.load(), w.produced) << "one push callback per unit";
    for (const auto &c : consumers) {
        SCOPED_TRACE("consumer " + std::to_string(c.id));
        EXPECT_EQ(c.st.corrupt, 0u);
        EXPECT_EQ(c.st.order_errors, 0u);
        EXPECT_EQ(c.st.missed_loss, 0u);
        EXPECT_EQ(c.st.current_errors, 0u);
        printf("consumer %d: verified %llu, lost %llu, nothing new %llu, released unread %llu\n", c.id,
               static_cast<unsigned long long>(c.st.verified), static_cast<unsigned long long>(c.st.lost),
               static_cast<unsigned long long>(c.st.no_new),
               static_cast<unsigned long long>(c.st.released_unread));
    }
    printf("producer: %llu units, %llu reservations refused\n", static_cast<unsigned long long>(w.produced),
           static_cast<unsigned long long>(w.no_space));
    ASSERT_EQ(ringbuffer_unregister_push_cb(w.rb, count_push), 0);
    ringbuffer_destroy(w.rb);
}

}  // namespace

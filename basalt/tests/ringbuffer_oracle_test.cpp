// The ring against a model that places regions the literal way: scan every
// slot for the first held unit in the way, slide past it, wrap once, then
// invalidate every slot the region overlaps. Both are driven with the same
// random reserve/push/get/put sequence and must agree on every result, every
// position and every slot (validity, holds, range, sequence number). A
// second test races a reservation against consumers that release and get
// units, and holds it to what the model gives on the ring at some moment of
// the call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basalt.h"

namespace {

struct ModelReader {
    uint32_t seq = 0;
    uint16_t index = 0;
};

class ModelRing {
public:
    ModelRing(uint32_t size, uint16_t count) : size_(size), slots_(count) {
        slots_[count - 1].offset = size;
        write_index_ = static_cast<uint16_t>(count - 1);
    }

    int reserve(uint32_t count, uint32_t *start_out) {
        if (count > size_)
            return RB_ERR_NO_SPACE;
        const ringbuffer_slot &latest = slots_[write_index_];
        uint32_t start = (latest.offset + latest.len) % size_;
        bool wrapped = false;
        for (;;) {
            if (size_ - start < count) {
                if (wrapped)
                    return RB_ERR_NO_SPACE;
                start = 0;
                wrapped = true;
            }
            const ringbuffer_slot *pin = nullptr;
            for (const ringbuffer_slot &s : slots_) {
                if (s.valid && s.holds && s.len && overlaps(s, start, start + count)) {
                    pin = &s;
                    break;
                }
            }
            if (!pin)
                break;
            start = pin->offset + pin->len;
        }
        for (ringbuffer_slot &s : slots_)
            if (overlaps(s, start, start + count))
                s.valid = 0;
        *start_out = start;
        return 0;
    }

    void push(uint32_t offset, uint32_t len) {
        const uint16_t next = static_cast<uint16_t>((write_index_ + 1u) % slots_.size());
        ringbuffer_slot &s = slots_[next];
        s.offset = offset;
        s.len = len;
        s.valid = 1;
        s.seq = (slots_[write_index_].seq + 1) % RINGBUFFER_SEQ_MODULUS;
        write_index_ = next;
    }

    int get_latest(ModelReader *r) {
        ringbuffer_slot &s = slots_[write_index_];
        if (!s.valid)
            return RB_ERR_NO_UNIT;
        ++s.holds;
        r->seq = s.seq;
        r->index = write_index_;
        return 0;
    }

    int get_next(ModelReader *r) {
        if (r->seq == slots_[write_index_].seq)
            return RB_ERR_NO_NEW_UNIT;
        const uint16_t next = static_cast<uint16_t>((r->index + 1u) % slots_.size());
        const uint32_t want = (r->seq + 1) % RINGBUFFER_SEQ_MODULUS;
        ringbuffer_slot &s = slots_[next];
        if (s.seq != want || s.valid != 1)
            return RB_ERR_NO_UNIT;
        r->seq = want;
        r->index = next;
        ++s.holds;
        return 0;
    }

    int get_current(ModelReader *r) {
        ringbuffer_slot &s = slots_[r->index];
        if (s.seq != r->seq || s.valid != 1)
            return RB_ERR_NO_UNIT;
        ++s.holds;
        return 0;
    }

    void put(uint16_t index) { --slots_[index].holds; }

    const std::vector<ringbuffer_slot> &slots() const { return slots_; }
    uint16_t write_index() const { return write_index_; }

private:
    static bool overlaps(const ringbuffer_slot &s, uint32_t start, uint32_t end) {
        const uint32_t o = s.offset, e = s.offset + s.len;
        return (o >= start || e > start) && (o < end || e <= end);
    }

    uint32_t size_;
    std::vector<ringbuffer_slot> slots_;
    uint16_t write_index_;
};

// How pushes pick their descriptor.
enum class Pushes {
    kLastReservation,  // what a producer does
    kAnyReservation,   // sometimes one handed out before the last
    kWild,             // sometimes any range of the area, empty ones too
};

struct Config {
    uint32_t size;
    uint16_t slots;
    Pushes pushes;
    uint32_t seed;
};

std::string describe(const Config &c) {
    static const char *const kinds[] = {"last reservation", "any reservation", "wild"};
    return std::to_string(c.size) + " bytes, " + std::to_string(c.slots) + " slots, pushes of " +
           kinds[static_cast<int>(c.pushes)] + ", seed " + std::to_string(c.seed);
}

constexpr int kOps = 100000;
constexpr int kReaders = 3;
constexpr size_t kMaxHeldPerReader = 4;
int g_next_key = 515000;

class Driver {
public:
    explicit Driver(const Config &c)
        : cfg_(c), model_(c.size, c.slots), rng_(c.seed), key_(g_next_key++) {
        rb_ = ringbuffer_create(key_, c.size, c.slots);
        for (auto &r : readers_)
            ringbuffer_attach(key_, &r);
    }
    ~Driver() {
        for (int i = 0; i < kReaders; ++i) {
            for (const ringbuffer_unit &u : held_[i])
                ringbuffer_put_unit(&readers_[i], &u);
            ringbuffer_detach(&readers_[i]);
        }
        ringbuffer_destroy(rb_);
    }
    bool ready() const { return rb_ != nullptr; }

    void run() {
        const int full_check_every = cfg_.slots <= 64 ? 1 : 64;
        for (int op = 0; op < kOps && !::testing::Test::HasFailure(); ++op) {
            SCOPED_TRACE("operation " + std::to_string(op));
            step();
            if (op % full_check_every == 0)
                compare_slots();
        }
        compare_slots();
    }

private:
    uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng_); }

    // Mostly units of about a slot's share of the area, some large ones, a
    // few of the whole area or more.
    uint32_t unit_size() {
        const uint32_t share = std::max<uint32_t>(1, cfg_.size / cfg_.slots);
        switch (pick(0, 19)) {
        case 0: return cfg_.size;
        case 1: return cfg_.size + pick(1, 8);
        case 2: case 3: return pick(1, cfg_.size);
        default: return pick(1, 2 * share);
        }
    }

    void step() {
        const uint32_t roll = pick(0, 99);
        if (roll < 35)
            reserve();
        else if (roll < 65)
            push();
        else if (roll < 88)
            get(static_cast<int>(pick(0, kReaders - 1)));
        else
            put(static_cast<int>(pick(0, kReaders - 1)));
    }

    void reserve() {
        const uint32_t count = unit_size();
        ringbuffer_empty_buffer b{};
        uint32_t want_start = 0;
        const int want = model_.reserve(count, &want_start);
        ASSERT_EQ(ringbuffer_get_empty_buffer(rb_, count, &b), want) << "reserve " << count;
        if (want != 0)
            return;
        ASSERT_EQ(b.offset, want_start) << "reserve " << count;
        ASSERT_EQ(b.len, count);
        ASSERT_EQ(b.data, rb_->data + want_start);
        reservations_.push_back(b);
    }

    void push() {
        ringbuffer_empty_buffer b{};
        const uint32_t roll = pick(0, 9);
        if (cfg_.pushes == Pushes::kWild && roll == 0) {
            b.offset = pick(0, cfg_.size - 1);
            b.len = pick(0, cfg_.size - b.offset);
        } else if (reservations_.empty()) {
            return;
        } else if (cfg_.pushes != Pushes::kLastReservation && roll < 3) {
            b = reservations_[pick(0, static_cast<uint32_t>(reservations_.size() - 1))];
        } else {
            b = reservations_.back();
        }
        b.data = rb_->data + b.offset;
        model_.push(b.offset, b.len);
        ringbuffer_push_unit(rb_, &b);
        reservations_.clear();
    }

    void get(int i) {
        ringbuffer_unit u{};
        int want, got;
        const uint32_t roll = pick(0, 9);
        if (roll < 3) {
            want = model_.get_latest(&model_readers_[i]);
            got = ringbuffer_get_latest_unit(&readers_[i], &u);
        } else if (roll < 9) {
            want = model_.get_next(&model_readers_[i]);
            got = ringbuffer_get_next_unit(&readers_[i], &u);
        } else {
            want = model_.get_current(&model_readers_[i]);
            got = ringbuffer_get_current_unit(&readers_[i], &u);
        }
        ASSERT_EQ(got, want) << "reader " << i;
        ASSERT_EQ(readers_[i].seq, model_readers_[i].seq) << "reader " << i;
        ASSERT_EQ(readers_[i].index, model_readers_[i].index) << "reader " << i;
        if (got != 0)
            return;
        const ringbuffer_slot &s = model_.slots()[model_readers_[i].index];
        ASSERT_EQ(u.index, model_readers_[i].index);
        ASSERT_EQ(u.len, s.len);
        ASSERT_EQ(u.data, rb_->data + s.offset);
        held_[i].push_back(u);
        if (held_[i].size() > kMaxHeldPerReader)
            put(i);
    }

    void put(int i) {
        if (held_[i].empty())
            return;
        const size_t at = pick(0, static_cast<uint32_t>(held_[i].size() - 1));
        const ringbuffer_unit u = held_[i][at];
        held_[i].erase(held_[i].begin() + static_cast<ptrdiff_t>(at));
        model_.put(u.index);
        ASSERT_EQ(ringbuffer_put_unit(&readers_[i], &u), 0);
    }

    void compare_slots() {
        ASSERT_EQ(rb_->write_index, model_.write_index());
        for (uint16_t i = 0; i < cfg_.slots; ++i) {
            const ringbuffer_slot &want = model_.slots()[i];
            const ringbuffer_slot &got = rb_->slots[i];
            ASSERT_EQ(got.valid, want.valid) << "slot " << i;
            ASSERT_EQ(got.holds, want.holds) << "slot " << i;
            ASSERT_EQ(got.offset, want.offset) << "slot " << i;
            ASSERT_EQ(got.len, want.len) << "slot " << i;
            ASSERT_EQ(got.seq, want.seq) << "slot " << i;
        }
    }

    Config cfg_;
    ModelRing model_;
    std::mt19937 rng_;
    int key_;
    ringbuffer *rb_ = nullptr;
    ringbuffer_reader readers_[kReaders] = {};
    ModelReader model_readers_[kReaders];
    std::vector<ringbuffer_unit> held_[kReaders];
    std::vector<ringbuffer_empty_buffer> reservations_;
};

TEST(RingOracle, SamePlacementAsTheSlotScan) {
    const Config configs[] = {
        {300, 3, Pushes::kLastReservation, 1},
        {1000, 8, Pushes::kLastReservation, 2},
        {16 * 1024, 16, Pushes::kAnyReservation, 3},
        {64 * 1024, 64, Pushes::kLastReservation, 4},
        {64 * 1024, 64, Pushes::kAnyReservation, 5},
        {1 << 20, 1024, Pushes::kLastReservation, 6},
        {4096, 16, Pushes::kWild, 7},
        {1 << 20, 1024, Pushes::kWild, 8},
    };
    for (const Config &c : configs) {
        SCOPED_TRACE(describe(c));
        Driver d(c);
        ASSERT_TRUE(d.ready());
        d.run();
    }
}

// ---- a reservation racing releases ------------------------------------------
//
// The ring is filled with equal units, newest at the end of the area, and a
// consumer holds the oldest `held` of them: the units a region starting at
// offset 0 meets first. The producer then reserves while that consumer
// releases them one at a time in a known order and a second consumer keeps
// getting and putting the newest unit. Holds only fall during the call
// (the poller's aside), so the ring passes through the states "first k
// releases done" for k from those finished before the call to those begun
// before it returned. The reservation must give exactly what the model
// gives in one of those states, the newest unit held or not; the slots'
// validity and holds afterwards must match too.
//
// The release order first frees the units that a region at offset 0 needs,
// then the rest from the last one down. A search that trusted a hold among
// the first ones, read before its release, and met a later unit already
// free would end between the two: a position no moment of the ring gives.

struct RaceConfig {
    bool in_step;       // false: an empty unit first, so reserve scans every slot
    uint16_t slots;     // a multiple of `units`: the newest unit ends the area
    uint32_t units;     // area size in units
    uint32_t held;      // units held, oldest first
    uint32_t reserve;   // units asked for
};

std::string describe(const RaceConfig &c) {
    return std::string(c.in_step ? "in step" : "out of step") + ", " + std::to_string(c.slots) + " slots, " +
           std::to_string(c.units) + " units, " + std::to_string(c.held) + " held, reserve " +
           std::to_string(c.reserve);
}

constexpr uint32_t kRaceUnit = 64;
constexpr int kRaceTrials = 200;

using Outcome = std::pair<int, uint32_t>;  // result, region start on success

struct RaceStage {
    const RaceConfig &cfg;
    int key = g_next_key++;
    ringbuffer *rb = nullptr;
    ringbuffer_reader holder{}, poller{};
    ModelRing model;
    ModelReader model_holder;
    std::vector<ringbuffer_unit> release_order;
    uint32_t newest = 0;  // what the newest unit carries

    explicit RaceStage(const RaceConfig &c) : cfg(c), model(c.units * kRaceUnit, c.slots) {}
    ~RaceStage() {
        ringbuffer_detach(&holder);
        ringbuffer_detach(&poller);
        ringbuffer_destroy(rb);
    }

    void fill() {
        rb = ringbuffer_create(key, cfg.units * kRaceUnit, cfg.slots);
        ASSERT_NE(rb, nullptr);
        ASSERT_EQ(ringbuffer_attach(key, &holder), 0);
        ASSERT_EQ(ringbuffer_attach(key, &poller), 0);
        if (!cfg.in_step) {
            ringbuffer_empty_buffer empty{rb->data, 0, 0};
            model.push(0, 0);
            ringbuffer_push_unit(rb, &empty);
        }
        const uint32_t first_held = cfg.slots - cfg.units + 1;
        std::vector<ringbuffer_unit> held;
        for (uint32_t p = 1; p <= cfg.slots; ++p) {
            ringbuffer_empty_buffer b;
            uint32_t want = 0;
            ASSERT_EQ(model.reserve(kRaceUnit, &want), 0);
            ASSERT_EQ(ringbuffer_get_empty_buffer(rb, kRaceUnit, &b), 0);
            ASSERT_EQ(b.offset, want);
            memcpy(b.data, &p, sizeof p);
            model.push(b.offset, b.len);
            ringbuffer_push_unit(rb, &b);
            if (p >= first_held && p < first_held + cfg.held) {
                ringbuffer_unit u;
                ASSERT_EQ(ringbuffer_get_latest_unit(&holder, &u), 0);
                ASSERT_EQ(model.get_latest(&model_holder), 0);
                held.push_back(u);
            }
        }
        newest = cfg.slots;
        release_order.assign(held.begin(), held.begin() + cfg.reserve);
        release_order.insert(release_order.end(), held.rbegin(), held.rend() - cfg.reserve);
    }

    // The model's outcome with the first k releases done.
    Outcome model_outcome(uint32_t k, bool newest_held, ModelRing *after) const {
        *after = model;
        for (uint32_t i = 0; i < k; ++i)
            after->put(release_order[i].index);
        ModelReader r;
        if (newest_held)
            after->get_latest(&r);
        uint32_t start = 0;
        const int rc = after->reserve(cfg.reserve * kRaceUnit, &start);
        if (newest_held)
            after->put(r.index);
        return {rc, rc == 0 ? start : 0};
    }
};

struct RaceCounts {
    int raced = 0;  // trials with a release under way during the call
    int polled = 0;
};

// One trial on a fresh ring; window is how long the last reservation took,
// over which the releases' start is spread.
void race_once(const RaceConfig &cfg, std::mt19937 &rng, std::chrono::nanoseconds *window, RaceCounts *counts) {
    RaceStage st(cfg);
    st.fill();
    if (::testing::Test::HasFatalFailure())
        return;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint32_t> started{0}, done{0};
    const auto delay = std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, window->count())(rng));
    std::thread releaser([&] {
        // Spinning, so that the releases start within a reservation's time
        // of the call; yielding now and then, for machines with few cores.
        for (unsigned spins = 1; !go.load(); ++spins)
            if (spins % 4096 == 0)
                std::this_thread::yield();
        const auto at = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < at) {
        }
        for (const ringbuffer_unit &u : st.release_order) {
            started.fetch_add(1);
            EXPECT_EQ(ringbuffer_put_unit(&st.holder, &u), 0);
            done.fetch_add(1);
        }
    });
    std::atomic<int> polls{0};
    std::thread poller([&] {
        while (!stop.load()) {
            ringbuffer_unit u;
            if (ringbuffer_get_latest_unit(&st.poller, &u) != 0)
                continue;  // the region took the newest unit's range
            uint32_t carried;
            memcpy(&carried, u.data, sizeof carried);
            EXPECT_EQ(carried, st.newest);
            EXPECT_EQ(ringbuffer_put_unit(&st.poller, &u), 0);
            polls.fetch_add(1);
        }
    });
    while (polls.load() == 0)
        std::this_thread::yield();
    go = true;
    const uint32_t k_lo = done.load();
    const auto t0 = std::chrono::steady_clock::now();
    ringbuffer_empty_buffer b{};
    const int rc = ringbuffer_get_empty_buffer(st.rb, cfg.reserve * kRaceUnit, &b);
    *window = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    const uint32_t k_hi = started.load();
    if (rc == 0)
        memset(b.data, 0xEE, b.len);  // a held unit under the region races here under TSan
    stop = true;
    releaser.join();
    poller.join();
    counts->raced += k_lo < k_hi;
    counts->polled += polls.load() > 1;

    const Outcome got{rc, rc == 0 ? b.offset : 0};
    std::set<Outcome> allowed;
    ModelRing after = st.model, match = st.model;
    bool matched = false;
    uint32_t released = 0;  // in the matching state
    for (uint32_t k = k_lo; k <= k_hi; ++k)
        for (bool newest_held : {false, true}) {
            const Outcome o = st.model_outcome(k, newest_held, &after);
            allowed.insert(o);
            if (o == got && !matched) {
                match = after;
                matched = true;
                released = k;
            }
        }
    std::string seen;
    for (const Outcome &o : allowed)
        seen += " (" + std::to_string(o.first) + ", " + std::to_string(o.second) + ")";
    ASSERT_TRUE(matched) << "reserve gave (" << got.first << ", " << got.second << ") with releases " << k_lo
                         << " to " << k_hi << " done; the model gives" << seen;
    // Every release is done and the poller has put its unit back: no holds.
    for (uint32_t i = released; i < st.release_order.size(); ++i)
        match.put(st.release_order[i].index);
    for (uint16_t i = 0; i < cfg.slots; ++i) {
        ASSERT_EQ(st.rb->slots[i].valid, match.slots()[i].valid) << "slot " << i;
        ASSERT_EQ(st.rb->slots[i].holds, match.slots()[i].holds) << "slot " << i;
    }
}

TEST(RingOracle, PlacementWhileConsumersReleaseAndGet) {
    const RaceConfig configs[] = {
        {true, 32, 32, 24, 1},    // the region lands at 0 or past the held units
        {false, 128, 32, 24, 1},
        {true, 32, 32, 31, 2},    // no room, or a wrap to 0 once units are free
        {false, 128, 32, 31, 2},
    };
    std::mt19937 rng(26);
    for (const RaceConfig &c : configs) {
        SCOPED_TRACE(describe(c));
        std::chrono::nanoseconds window{2000};
        RaceCounts counts;
        int t = 0;
        for (; t < kRaceTrials && !::testing::Test::HasFailure(); ++t) {
            SCOPED_TRACE("trial " + std::to_string(t));
            race_once(c, rng, &window, &counts);
        }
        printf("%s: %d of %d trials raced a release, %d with gets beside\n", describe(c).c_str(), counts.raced, t,
               counts.polled);
    }
}

}  // namespace

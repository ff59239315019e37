// The ring against a model that places regions the literal way: scan every
// slot for the first held unit in the way, slide past it, wrap once, then
// invalidate every slot the region overlaps. Both are driven with the same
// random reserve/push/get/put sequence and must agree on every result, every
// position and every slot (validity, holds, range, sequence number).
#include <gtest/gtest.h>

#include <random>
#include <string>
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

}  // namespace

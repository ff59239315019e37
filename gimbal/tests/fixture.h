// A loaded simulated module per test: the example axis of 24BYJ48_64 with
// 12:36 gears over 0..350 degrees (mechanical -5..355) on x, lines 10..13.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gimbal.h"
#include "gimbal_host.h"
#include "probe.h"

namespace gimbal_test {

using Params = std::map<std::string, std::string>;

// Each axis uses four lines in a row from its base, 10..13 and 20..23; expected log texts such as
// "gpio 12" rely on these numbers.
constexpr unsigned kXGpio = 10;
constexpr unsigned kYGpio = 20;
// Real milliseconds, not time on the virtual clock.
constexpr int kWaitMs = 20000;

// A full turn is 12288 steps: 8 beats x 8 teeth x 64 x 36/12. Cut toward zero, 350 degrees give
// 11946, -5 give -170 and 355 give 12117, the bounds the tests expect.
inline Params example_axis(char ax, unsigned gpio) {
    std::string p = std::string("CONFIG_") + ax + "_MOTOR_";
    return {{p + "MODEL", "24BYJ48_64"},
            {p + "GPIO_A", std::to_string(gpio)},
            {p + "GPIO_B", std::to_string(gpio + 1)},
            {p + "GPIO_C", std::to_string(gpio + 2)},
            {p + "GPIO_D", std::to_string(gpio + 3)},
            {p + "DIRECTION", "1"},
            {p + "START_ANGLE", "0"},
            {p + "END_ANGLE", "350"},
            {p + "PHY_START_ANGLE", "-5"},
            {p + "PHY_END_ANGLE", "355"},
            {p + "CONSTRUCT_MASTER_TEETH", "12"},
            {p + "CONSTRUCT_SLAVE_TEETH", "36"},
            {p + "MAX_SPEED", "600"}};
}

// Where both have a key, the value of b wins.
inline Params merge(Params a, const Params &b) {
    for (auto &kv : b)
        a[kv.first] = kv.second;
    return a;
}

// One write of all four lines of an axis.
struct Pattern {
    int64_t t_ns;
    // 0 means all coils released; each row of the step table has at least one bit set, so a step
    // is nonzero.
    unsigned bits;  // A = bit 3 .. D = bit 0
};

struct TickRec {
    int axis, steps, curr_idx, curr_freq, state;
};

class Gimbal : public ::testing::Test {
  protected:
    void SetUp() override {
        host_msleep_scale(20);
        host_log_clear();
        host_gpio_trace_clear();
        host_gpio_trace(1);
    }

    // The order matters. Open files would make unload return -EBUSY, and a held clock or workqueue
    // would keep a move from ending, so these go before the wait and the unload. A test may have
    // unloaded already. The hooks carry a pointer to this object and must not outlive it.
    void TearDown() override {
        for (file *f : files_)
            host_close(f);
        files_.clear();
        host_time_release();
        host_workqueue_hold(0);
        host_time_hold_when(nullptr, nullptr);
        if (host_module_loaded()) {
            EXPECT_EQ(host_wait_idle(kWaitMs), 0);
            EXPECT_EQ(host_module_unload(), 0);
        }
        host_time_tick_hook(nullptr, nullptr);
        EXPECT_EQ(host_registrations(), 0);
        host_fault_clear();
        host_gpio_fail_request(0, 0);
    }

    static std::string join(const Params &p) {
        std::string s;
        for (auto &kv : p)
            s += kv.first + "=" + kv.second + " ";
        return s;
    }

    int load(const Params &p) { return host_module_load(join(p).c_str()); }

    // Later merges win, so over can change any default, the switched-off Y axis included.
    int load_example(const Params &over = {}) {
        return load(merge(merge(example_axis('X', kXGpio), {{"CONFIG_Y_MOTOR_SUPPORT", "0"}}), over));
    }

    // Files opened here are closed by TearDown unless close_dev() does it first. A failed open is
    // recorded and gives null, without ending the test.
    file *open_dev(const char *name = "x-motor") {
        file *f = nullptr;
        int ret = host_open(name, O_RDONLY, &f);
        EXPECT_EQ(ret, 0) << name;
        if (f)
            files_.push_back(f);
        return f;
    }

    // f must come from open_dev(): for another file find() returns end(), which erase() does not
    // accept.
    void close_dev(file *f) {
        host_close(f);
        files_.erase(std::find(files_.begin(), files_.end(), f));
    }

    // Without a flags argument the call waits for the move to end. The casts cut speed and pos to
    // 16 bits, so pos must stay within -32768..32767 to arrive unchanged.
    static long act(file *f, unsigned type, unsigned flags = MOTOR_ACT_F_WAIT, unsigned speed = 600,
                    int pos = 0) {
        motor_action a{};
        a.type = type;
        a.flags = flags;
        a.speed = static_cast<__u16>(speed);
        a.steps_pos = static_cast<__s16>(pos);
        return host_ioctl(f, MOTOR_IOC_ACTION, &a);
    }

    static motor_status status(file *f) {
        motor_status st;
        memset(&st, 0xa5, sizeof st);
        EXPECT_EQ(host_ioctl(f, MOTOR_IOC_GET_STATUS, &st), 0);
        return st;
    }

    static struct probe_axis axis(int i) {
        struct probe_axis p;
        probe_read(i, &p);
        return p;
    }

    // With the ramp state: only while held or idle.
    static struct probe_axis axis_ramp(int i) {
        struct probe_axis p;
        probe_read_ramp(i, &p);
        return p;
    }

    // A failed ASSERT leaves only this helper; the calling test goes on.
    static void idle() { ASSERT_EQ(host_wait_idle(kWaitMs), 0); }

    static bool logged(const char *text) { return host_log_find(text) >= 0; }

    // Line writes of one axis grouped per write of its four lines.
    static std::vector<Pattern> patterns(unsigned base) {
        std::vector<host_gpio_event> ev(host_gpio_trace_get(nullptr, 0));
        ev.resize(host_gpio_trace_get(ev.data(), ev.size()));
        std::vector<Pattern> out;
        // A group is complete after four writes in the order A..D; A and B high give 8 + 4 = 0xc.
        // Writes of other axes are skipped, so moves that overlap do not mix. An unfinished group
        // at the end is dropped.
        unsigned bits = 0;
        int n = 0;
        for (auto &e : ev) {
            if (e.gpio < base || e.gpio >= base + 4)
                continue;
            unsigned line = e.gpio - base;
            EXPECT_EQ(static_cast<int>(line), n) << "lines are written A, B, C, D";
            bits |= (e.value ? 1u : 0u) << (3 - line);
            if (++n == 4) {
                out.push_back({e.t_ns, bits});
                bits = 0;
                n = 0;
            }
        }
        return out;
    }

    static std::vector<Pattern> steps_only(const std::vector<Pattern> &all) {
        std::vector<Pattern> out;
        for (auto &p : all)
            if (p.bits)
                out.push_back(p);
        return out;
    }

    // Records the ramp state after every tick of every axis.
    void record_ticks() {
        host_time_tick_hook(
            [](hrtimer *t, void *arg) {
                auto *self = static_cast<Gimbal *>(arg);
                int ax = probe_timer_axis(t);
                struct probe_axis p;
                probe_read_ramp(ax, &p);
                // Ticks may run on a thread other than the test's, so ticks_ is guarded here and
                // in ticks().
                std::lock_guard<std::mutex> g(self->ticks_mu_);
                self->ticks_.push_back({ax, p.steps, p.curr_idx, p.curr_freq, p.state});
            },
            this);
    }

    std::vector<TickRec> ticks() {
        std::lock_guard<std::mutex> g(ticks_mu_);
        return ticks_;
    }

    // Holds the virtual clock after the first tick at which pred(axis) holds.
    void hold_when(std::function<bool(const struct probe_axis &)> pred, int ax = 0) {
        // Stored before the hook is installed, since the hook reads them on each check. Call this
        // while the clock is held or nothing moves, as the predicate itself has no lock.
        hold_pred_ = std::move(pred);
        hold_axis_ = ax;
        reached_ = false;
        host_time_hold_when(
            [](void *arg) {
                auto *self = static_cast<Gimbal *>(arg);
                struct probe_axis p;
                probe_read(self->hold_axis_, &p);
                if (!self->hold_pred_(p))
                    return 0;
                self->reached_ = true;
                return 1;
            },
            this);
    }

    // Holds once the axis is `at` steps or more from 0, either sense.
    void hold_at(int at) {
        hold_when([at](const struct probe_axis &p) { return std::abs(p.steps) >= at; });
    }

    void wait_reached() {
        wait_for([this] { return reached_.load(); });
    }

    template <typename Pred>
    static void wait_for(Pred pred) {
        // Polls in real time, since the awaited change comes from another thread. The condition is
        // evaluated once more at the end, so it must stay true once reached.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!pred() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_TRUE(pred());
    }

    std::function<bool(const struct probe_axis &)> hold_pred_;
    int hold_axis_ = 0;
    std::atomic<bool> reached_{false};
    std::vector<file *> files_;
    std::mutex ticks_mu_;
    std::vector<TickRec> ticks_;
};

}  // namespace gimbal_test

// The stepping engine on the virtual clock: ramp, periods, phases, stop,
// reversal and the coil lines.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace gimbal_test {
namespace {

// Rows of the half-step table as A..D bits (A = bit 3).
constexpr unsigned kRow[8] = {0x8, 0xc, 0x4, 0x6, 0x2, 0x3, 0x1, 0x9};

class Engine : public Gimbal {
  protected:
    std::vector<TickRec> axis_ticks(int ax) {
        std::vector<TickRec> out;
        for (auto &t : ticks())
            if (t.axis == ax)
                out.push_back(t);
        return out;
    }

    // Every step period equals 1e9 / the frequency left by the step before.
    void expect_exact_periods(const std::vector<Pattern> &steps, const std::vector<TickRec> &tk) {
        // steps and tk must start at the same move, so that tk[k - 1] was recorded right after
        // steps[k - 1]. At 990 Hz the integer division gives 1010101 ns. The first step has no
        // period before it.
        ASSERT_GE(tk.size(), steps.size());
        for (size_t k = 1; k < steps.size(); ++k)
            ASSERT_EQ(steps[k].t_ns - steps[k - 1].t_ns, 1000000000LL / tk[k - 1].curr_freq) << "step " << k;
    }

};

// Speed 600 would need 600 x 12288 / 3600 = 2048 Hz and is capped at 1000 Hz. The entries of
// probe_ramp are percentages of that cap, hence the factor 10 below.
TEST_F(Engine, ThousandStepsAtFullSpeedClimbCruiseAndDescend) {
    ASSERT_EQ(load_example(), 0);
    record_ticks();
    file *f = open_dev();
    int64_t t0 = host_time_now_ns();
    ASSERT_EQ(act(f, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, 600, 1000), 0);
    idle();
    EXPECT_EQ(axis(0).step_freq, 1000);

    auto tk = axis_ticks(0);
    ASSERT_EQ(tk.size(), 1001u) << "1000 steps and the tick that ends the move";
    // Steps 1..93 climb, 94..907 cruise and 908..1000 descend. Climbing reads the table before the
    // index moves on, so step 93 leaves index 93 but the frequency of entry 92, 990 Hz. Descending
    // moves the index first, so step 908 leaves index 92 and the same 990 Hz.
    for (int k = 1; k <= 1000; ++k) {
        const TickRec &t = tk[k - 1];
        SCOPED_TRACE("step " + std::to_string(k));
        ASSERT_EQ(t.steps, k);
        if (k <= 93) {
            ASSERT_EQ(t.curr_freq, probe_ramp(k - 1) * 10);
            ASSERT_EQ(t.curr_idx, k);
        } else if (k <= 907) {
            ASSERT_EQ(t.curr_freq, 990);
            ASSERT_EQ(t.curr_idx, 93);
        } else {
            ASSERT_EQ(t.curr_idx, 1000 - k);
            ASSERT_EQ(t.curr_freq, probe_ramp(1000 - k) * 10);
        }
    }
    EXPECT_EQ(tk[92].curr_freq, 990) << "index 92 reaches 990 Hz";
    EXPECT_EQ(tk[999].curr_freq, 100);
    EXPECT_EQ(tk[999].curr_idx, 0);

    auto all = patterns(kXGpio);
    auto steps = steps_only(all);
    ASSERT_EQ(steps.size(), 1000u);
    EXPECT_EQ(steps[0].t_ns, t0) << "the first step is taken when the run starts";
    expect_exact_periods(steps, tk);
    // The axis starts at row 0 and moves on before it drives, so the first step shows row 1, bits
    // 0xc, and step 1000 ends on row 0 again.
    for (size_t k = 0; k < steps.size(); ++k)
        ASSERT_EQ(steps[k].bits, kRow[(k + 1) % 8]) << k;
    // The move ends one period after its last step, coils released.
    EXPECT_EQ(all.back().bits, 0u);
    // 10000000 ns is one period at 100 Hz, the frequency the last step left.
    EXPECT_EQ(all.back().t_ns - steps.back().t_ns, 10000000);
    for (unsigned g = kXGpio; g < kXGpio + 4; ++g) {
        EXPECT_EQ(host_gpio_value(g), 0);
        EXPECT_EQ(host_gpio_label(g), nullptr) << "lines are free between moves";
    }
    motor_status st = status(f);
    EXPECT_EQ(st.steps, 1000);
    EXPECT_EQ(st.is_rotating, 0);
    EXPECT_EQ(st.direction, 1);
    EXPECT_FALSE(logged("speed ctrl"));
}

TEST_F(Engine, HalfSpeedStopsClimbingAtIndex48) {
    // 1:1 gears make speed 440 exactly 500 Hz.
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH", "20"},
                            {"CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH", "20"}}),
              0);
    // 440 x 4096 / 3600 is 500.6, cut to 500. A turn takes 4096 steps here, a third of the 12288
    // with the example's 12:36 gears.
    ASSERT_EQ(probe_speed_to_freq(0, 440), 500);
    record_ticks();
    file *f = open_dev();
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 440, 1000), 0);
    idle();
    auto tk = axis_ticks(0);
    ASSERT_EQ(tk.size(), 1001u);
    EXPECT_EQ(axis_ramp(0).acc_steps, 48);
    int top = 0, at_500 = 0;
    for (int k = 1; k <= 1000; ++k) {
        top = std::max(top, tk[k - 1].curr_idx);
        at_500 += tk[k - 1].curr_freq == 500;
    }
    EXPECT_EQ(top, 48);
    EXPECT_EQ(tk[47].curr_idx, 48);
    EXPECT_EQ(tk[47].curr_freq, probe_ramp(47) * 10);
    EXPECT_EQ(tk[48].curr_freq, 500) << "the entry of index 48 is 50%";
    // Descends over the last 48 steps: 952 holds 500 Hz, 953..1000 step down.
    EXPECT_EQ(tk[951].curr_freq, 500);
    EXPECT_EQ(tk[952].curr_idx, 47);
    EXPECT_EQ(tk[999].curr_idx, 0);
    // Steps 49..952 hold 500 Hz, 904 in all; the 48 before and the 48 after are on the ramp.
    EXPECT_EQ(at_500, 1000 - 48 - 48);
    expect_exact_periods(steps_only(patterns(kXGpio)), tk);
}

// The ramp plays no part in these moves: it is switched off, or the wanted frequency lies below
// its foot of 100 Hz. Speed 29 gives 29 x 12288 / 3600 = 98.99, cut to 98, and speed 1 gives 3.41,
// cut to 3.
TEST_F(Engine, ConstantFrequencyMoves) {
    struct Case {
        const char *what;
        Params over;
        unsigned speed;
        int64_t period;
    } cases[] = {
        {"ramp disabled", {{"CONFIG_X_MOTOR_ACC_AND_DEC_DISABLE", "1"}}, 600, 1000000},
        {"at the base frequency", {}, 29, 1000000000 / 98},
        {"slow speed", {}, 1, 1000000000 / 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load_example(c.over), 0);
        host_gpio_trace_clear();
        file *f = open_dev();
        ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, c.speed, 200), 0);
        idle();
        auto steps = steps_only(patterns(kXGpio));
        ASSERT_EQ(steps.size(), 200u);
        for (size_t k = 1; k < steps.size(); ++k)
            ASSERT_EQ(steps[k].t_ns - steps[k - 1].t_ns, c.period) << k;
        // The next case loads the module with other parameters, so this one must unload it, which
        // an open file would prevent.
        close_dev(f);
        ASSERT_EQ(host_module_unload(), 0);
    }
}

TEST_F(Engine, StopDuringCruiseDescendsTheRamp) {
    ASSERT_EQ(load_example(), 0);
    record_ticks();
    file *f = open_dev();
    // 300 steps is well past the climb of 93, so the stop meets the axis in cruise.
    hold_at(300);
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, 0, 600, 5000), 0);
    wait_reached();
    int held_at = axis(0).steps;
    EXPECT_EQ(axis_ramp(0).curr_idx, 93);
    // Stop returns once the axis stands still, which needs the clock to run, hence a thread of its
    // own. The clock is released only when the request is visible; otherwise the axis might take
    // more cruise steps first and end beyond held_at + 93.
    std::thread stopper([&] { EXPECT_EQ(act(f, MOTOR_ACT_STOP), 0); });
    wait_for([] { return axis(0).stop_request == 1; });
    host_time_release();
    stopper.join();
    // stop returns with the axis standing still, 93 steps further on.
    motor_status st = status(f);
    EXPECT_EQ(st.is_rotating, 0);
    EXPECT_EQ(st.steps, held_at + 93);
    idle();
    auto tk = axis_ticks(0);
    EXPECT_EQ(tk.back().curr_idx, 0);
    // The last tick ends the move without a step; the one before it belongs to the last step, at
    // the ramp's foot.
    EXPECT_EQ(tk[tk.size() - 2].curr_freq, 100);
    expect_exact_periods(steps_only(patterns(kXGpio)), tk);
    EXPECT_EQ(axis(0).stop_request, 0);
}

TEST_F(Engine, StopWithoutRampEndsAtTheNextTick) {
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_ACC_AND_DEC_DISABLE", "1"}}), 0);
    file *f = open_dev();
    hold_at(100);
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, 0, 600, 5000), 0);
    wait_reached();
    int held_at = axis(0).steps;
    std::thread stopper([&] { EXPECT_EQ(act(f, MOTOR_ACT_STOP), 0); });
    wait_for([] { return axis(0).stop_request == 1; });
    host_time_release();
    stopper.join();
    EXPECT_EQ(status(f).steps, held_at);
    EXPECT_EQ(status(f).is_rotating, 0);
}

TEST_F(Engine, StopBeforeTheRunBeginsDoesNotCancelIt) {
    ASSERT_EQ(load_example(), 0);
    file *f = open_dev();
    // With the queue held, the move is accepted but its run has not begun. Stop then has nothing
    // to halt: it clears is_rotating and returns, and the queued run still takes all 300 steps
    // once the queue goes on.
    host_workqueue_hold(1);
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, 0, 600, 300), 0);
    EXPECT_EQ(status(f).is_rotating, 1) << "set as soon as the move is asked for";
    ASSERT_EQ(act(f, MOTOR_ACT_STOP), 0);
    EXPECT_EQ(status(f).is_rotating, 0);
    host_workqueue_hold(0);
    idle();
    EXPECT_EQ(status(f).steps, 300);
}

TEST_F(Engine, OppositeRequestReversesWithoutDescending) {
    ASSERT_EQ(load_example(), 0);
    record_ticks();
    file *f = open_dev();
    hold_at(500);
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, 0, 600, 3000), 0);
    wait_reached();
    int held_at = axis(0).steps;
    // No tick runs while the clock is held, so tk[before] will be the first one after the new
    // request.
    size_t before = axis_ticks(0).size();
    ASSERT_EQ(act(f, MOTOR_ACT_ABS_MOVE, 0, 600, 0), 0);
    host_time_release();
    idle();
    auto tk = axis_ticks(0);
    ASSERT_GT(tk.size(), before);
    EXPECT_EQ(tk[before].steps, held_at - 1) << "the very next step goes back";
    EXPECT_EQ(tk[before].curr_freq, 990) << "at cruise frequency";
    EXPECT_EQ(status(f).steps, 0);
    EXPECT_EQ(status(f).direction, -1);
    // The reversal happens with the index at 93 instead of 0, which the engine logs at error
    // level; the run still ends at position 0 with the ramp at its foot.
    EXPECT_EQ(host_log_level("speed ctrl curr_idx:93 error"), 3);
    EXPECT_EQ(tk.back().curr_idx, 0);
}

TEST_F(Engine, PhaseOrderFollowsTheWindingSense) {
    // The row moves by (move sense x DIRECTION) per step and survives pauses.
    for (int wind : {1, -1, 0, -7, 3}) {
        SCOPED_TRACE("DIRECTION " + std::to_string(wind));
        ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_DIRECTION", std::to_string(wind)}}), 0);
        file *f = open_dev();
        // Kept across the three moves, since each run goes on from the row where the last one
        // ended.
        int row = 0;
        for (int move : {10, 3, -5}) {
            host_gpio_trace_clear();
            ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, move), 0);
            idle();
            auto s = steps_only(patterns(kXGpio));
            // With DIRECTION 0 every step drives row 0 again: only the count moves.
            ASSERT_EQ(s.size(), static_cast<size_t>(std::abs(move)));
            for (auto &p : s) {
                // The remainder can be negative in C++, so 8 is added before the second one. A
                // forward step with DIRECTION -7 from row 0 gives -7, then 1, the same as with
                // DIRECTION 1.
                row = (((row + (move > 0 ? 1 : -1) * wind) % 8) + 8) % 8;
                ASSERT_EQ(p.bits, kRow[row]);
            }
        }
        // 10 + 3 - 5, whatever the winding sense.
        EXPECT_EQ(status(f).steps, 8);
        close_dev(f);
        ASSERT_EQ(host_module_unload(), 0);
    }
}

TEST_F(Engine, MoveToTheCurrentPositionTakesNoStep) {
    ASSERT_EQ(load_example(), 0);
    file *f = open_dev();
    ASSERT_EQ(act(f, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, 600, 0), 0);
    idle();
    auto all = patterns(kXGpio);
    EXPECT_TRUE(steps_only(all).empty());
    // Even without a step the run writes one release of the coils, so the trace is not empty.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().bits, 0u);
    motor_status st = status(f);
    EXPECT_EQ(st.direction, -1);
    EXPECT_EQ(st.is_rotating, 0);
    EXPECT_EQ(st.steps, 0);
}

TEST_F(Engine, OneStepMoveLeavesTheRampAtItsFoot) {
    ASSERT_EQ(load_example(), 0);
    file *f = open_dev();
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, 1), 0);
    idle();
    EXPECT_EQ(axis_ramp(0).curr_idx, 0);
    // The second move starts from the index the first one left; at 0 it climbs from the foot again
    // and logs nothing.
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, 1), 0);
    idle();
    EXPECT_FALSE(logged("speed ctrl curr_idx"));
    EXPECT_EQ(status(f).steps, 2);
}

TEST_F(Engine, LinesAreHeldOnlyWhileRunning) {
    ASSERT_EQ(load_example(), 0);
    file *f = open_dev();
    hold_at(50);
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, 0, 600, 400), 0);
    wait_reached();
    const char *labels[] = {"x_A", "x_B", "x_C", "x_D"};
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_STREQ(host_gpio_label(kXGpio + i), labels[i]);
    // Closing a file de-energises the coils at once; the move goes on.
    close_dev(f);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(host_gpio_value(kXGpio + i), 0);
    host_time_release();
    idle();
    EXPECT_EQ(axis(0).steps, 400);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(host_gpio_label(kXGpio + i), nullptr);
}

// Trace events on the lines from..from+3 (and on `other`, if given).
size_t writes_on(unsigned from, unsigned other = ~0u) {
    // The first call, without a buffer, gives the count to allocate; the second gives the number
    // fetched, and the vector is set to that size.
    std::vector<host_gpio_event> ev(host_gpio_trace_get(nullptr, 0));
    ev.resize(host_gpio_trace_get(ev.data(), ev.size()));
    return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const host_gpio_event &e) {
        return (e.gpio >= from && e.gpio < from + 4) || e.gpio == other;
    }));
}

// A load that cannot get all four lines fails with the line's own error, writes nothing, leaves no
// device and gives back what it had taken. In the first case only line D is bad, while A..C are
// valid, so one line is enough.
TEST_F(Engine, AnAxisWhoseLinesCannotAllBeHeldIsNotLoaded) {
    struct Case {
        const char *what;
        Params over;
        unsigned claimed;  // held by another driver first, or ~0u
        unsigned failing;  // request refused with EIO, or ~0u
        const char *message;
        int err;  // what the load returns: the lines' own error
    };
    const Case cases[] = {
        {"line number 512 or more", {{"CONFIG_X_MOTOR_GPIO_D", "600"}}, ~0u, ~0u,
         "invalid motor gpio 600: line x_D of x-motor", -EINVAL},
        {"line owned by another driver", {}, kXGpio + 2, ~0u,
         "x-motor failed to request motor gpios errno -16: line x_C (gpio 12)", -EBUSY},
        {"request refused", {}, ~0u, kXGpio + 1,
         "x-motor failed to request motor gpios errno -5: line x_B (gpio 11)", -EIO},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        host_log_clear();
        host_gpio_trace_clear();
        if (k.claimed != ~0u) {
            ASSERT_EQ(host_gpio_claim(k.claimed, "other"), 0);
        }
        if (k.failing != ~0u)
            host_gpio_fail_request(k.failing, EIO);
        EXPECT_EQ(load_example(k.over), k.err);
        EXPECT_FALSE(host_module_loaded());
        EXPECT_EQ(host_log_level(k.message), 3);
        EXPECT_FALSE(host_device_exists("x-motor"));
        // 600 is passed as well because the first case moves line D there, outside 10..13.
        EXPECT_EQ(writes_on(kXGpio, 600), 0u) << "no line written";
        if (k.claimed != ~0u) {
            EXPECT_STREQ(host_gpio_label(k.claimed), "other");
            EXPECT_EQ(host_registrations(), 1) << "only the other driver's line";
            host_gpio_unclaim(k.claimed);
        }
        host_gpio_fail_request(0, 0);
        EXPECT_EQ(host_registrations(), 0);
    }
}

TEST_F(Engine, ALineTakenBetweenMovesIsNeverWritten) {
    ASSERT_EQ(load_example(), 0);
    file *f = open_dev();
    // The claim succeeds because the module holds its lines only during a run.
    ASSERT_EQ(host_gpio_claim(kXGpio + 2, "other"), 0);
    host_log_clear();
    host_gpio_trace_clear();
    // The call returns 0 although nothing moves; the failure shows only in the log and in the
    // unchanged position.
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, 20), 0);
    idle();
    EXPECT_EQ(host_log_level("x-motor failed to request motor gpios errno -16: line x_C (gpio 12)"), 3);
    EXPECT_EQ(status(f).steps, 0) << "nothing was driven: the position stays";
    EXPECT_EQ(status(f).is_rotating, 0);
    ASSERT_EQ(act(f, MOTOR_ACT_CALIB, MOTOR_ACT_F_WAIT, 600, 1), 0);
    idle();
    // A calibration that had run would leave 12117 here.
    EXPECT_EQ(status(f).steps, 0) << "a calibration that cannot move finds no end";
    EXPECT_EQ(status(f).is_calibrating, 0);
    close_dev(f);  // de-energising on close writes only lines the module holds
    EXPECT_EQ(writes_on(kXGpio), 0u);
    EXPECT_STREQ(host_gpio_label(kXGpio + 2), "other");
    for (unsigned i : {0u, 1u, 3u})
        EXPECT_EQ(host_gpio_label(kXGpio + i), nullptr) << "the others were given back";
    host_gpio_unclaim(kXGpio + 2);

    // Once the line is free again the next move holds and drives all four.
    f = open_dev();
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, 20), 0);
    idle();
    // The trace was last cleared before the failed attempts, so a count of exactly 20 also shows
    // that they left no step in it.
    EXPECT_EQ(steps_only(patterns(kXGpio)).size(), 20u);
    close_dev(f);
}

// Both moves run over the same virtual time. x is capped at 1000 Hz and y wants 100 x 12288 / 3600
// = 341 Hz, but y still starts at the ramp's foot, 100 Hz, so its second step comes after 10000000
// ns.
TEST_F(Engine, TwoAxesStepIndependently) {
    ASSERT_EQ(load(merge(example_axis('X', kXGpio), example_axis('Y', kYGpio))), 0);
    file *x = open_dev("x-motor");
    file *y = open_dev("y-motor");
    ASSERT_EQ(act(x, MOTOR_ACT_REL_MOVE, 0, 600, 700), 0);
    ASSERT_EQ(act(y, MOTOR_ACT_REL_MOVE, 0, 100, 300), 0);
    idle();
    EXPECT_EQ(status(x).steps, 700);
    EXPECT_EQ(status(y).steps, 300);
    EXPECT_EQ(steps_only(patterns(kYGpio)).size(), 300u);
    auto ys = steps_only(patterns(kYGpio));
    EXPECT_EQ(ys[1].t_ns - ys[0].t_ns, 1000000000 / 100) << "y starts at 10% of 1000 Hz";
}

}  // namespace
}  // namespace gimbal_test

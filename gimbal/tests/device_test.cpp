// The device files and the ioctl command set, calibration and unload.
#include "fixture.h"

namespace gimbal_test {
namespace {

class Device : public Gimbal {
  protected:
    void SetUp() override {
        Gimbal::SetUp();
        ASSERT_EQ(load_example(), 0);
        f_ = open_dev();
        // Cleared last, so that messages from the load and the open do not count in tests that
        // expect an exact number of lines.
        host_log_clear();
    }

    long set_limit(int lo, int hi) {
        motor_limit l{};
        l.limit_min = static_cast<__s16>(lo);
        l.limit_max = static_cast<__s16>(hi);
        return host_ioctl(f_, MOTOR_IOC_SET_LIMIT, &l);
    }

    // Signed step counts of the x axis's moves, from its line trace.
    static std::vector<int> moves() {
        // Counts the energised writes up to each release of the coils. 12628 steps and a release
        // give one entry, 12628; a run that has no release yet is left out, so call idle() first.
        std::vector<int> out;
        int run = 0;
        for (auto &p : patterns(kXGpio)) {
            if (!p.bits) {
                if (run)
                    out.push_back(run);
                run = 0;
                continue;
            }
            ++run;
        }
        return out;
    }

    file *f_ = nullptr;
};

TEST_F(Device, OpenIsReadOnly) {
    file *f = nullptr;
    for (int flags : {O_WRONLY, O_RDWR}) {
        host_log_clear();
        EXPECT_EQ(host_open("x-motor", flags, &f), -EACCES);
        EXPECT_EQ(host_log_level("You can't open the RO devices RW!"), -1);
    }
    file *again = open_dev();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(status(again).steps, 0);
    EXPECT_EQ(status(again).speed, 600);
    EXPECT_EQ(status(again).direction, 1);
}

// A command packs direction (bits 31..30), record size (29..16), type (15..8) and number (7..0).
// The first row has type 0xdf instead of 0xde, the next two a number above 4. The other four have
// a valid type and number but a wrong size or direction, such as 0x4008de03 with size 8 instead of
// 16.
TEST_F(Device, DispatchErrors) {
    struct Case {
        unsigned cmd;
        // -515 is the kernel's internal ENOIOCTLCMD, which the user-space errno.h does not name,
        // hence the bare number.
        long ret;
        const char *message;
    } cases[] = {
        {0x8010df00, -ENOTTY, "gpio motors cmd type error!"},
        {0x8010de05, -ENOTTY, "gpio motors cmd NR error!"},
        {0x0000deff, -ENOTTY, "gpio motors cmd NR error!"},
        {0x4008de03, -515, "unsupported gpio motors cmd"},
        {0x0000de00, -515, "unsupported gpio motors cmd"},
        {0xc010de03, -515, "unsupported gpio motors cmd"},
        {0x8010de02, -515, "unsupported gpio motors cmd"},
    };
    unsigned char rec[16] = {};
    for (auto &c : cases) {
        host_log_clear();
        EXPECT_EQ(host_ioctl(f_, c.cmd, rec), c.ret) << std::hex << c.cmd;
        EXPECT_EQ(host_log_level(c.message), 3) << std::hex << c.cmd;
        EXPECT_EQ(host_log_count(), 1);
    }
    // These values are the binary interface to user programs: a record that changed its size would
    // change its command too.
    EXPECT_EQ(MOTOR_IOC_GET_INFO, 0x8010de00u);
    EXPECT_EQ(MOTOR_IOC_GET_STATUS, 0x8010de01u);
    EXPECT_EQ(MOTOR_IOC_SET_LIMIT, 0x4010de02u);
    EXPECT_EQ(MOTOR_IOC_ACTION, 0x4010de03u);
    EXPECT_EQ(MOTOR_IOC_DUMP, 0x0000de04u);
}

// Each command fails twice, first with a good record and an injected copy fault, then with a null
// pointer. Neither the move of 100 steps nor the limits 10..20 may leave a trace.
TEST_F(Device, FailedCopiesChangeNothing) {
    motor_action move{};
    move.type = MOTOR_ACT_REL_MOVE;
    move.speed = 600;
    move.steps_pos = 100;
    motor_limit lim{};
    lim.limit_min = 10;
    lim.limit_max = 20;
    motor_info info;
    motor_status st;
    struct Case {
        unsigned cmd;
        void *arg;
    } cases[] = {{MOTOR_IOC_ACTION, &move},
                 {MOTOR_IOC_SET_LIMIT, &lim},
                 {MOTOR_IOC_GET_INFO, &info},
                 {MOTOR_IOC_GET_STATUS, &st}};
    for (auto &c : cases) {
        host_fault_inject("uaccess", 1);
        EXPECT_EQ(host_ioctl(f_, c.cmd, c.arg), -EFAULT) << std::hex << c.cmd;
        EXPECT_EQ(host_ioctl(f_, c.cmd, nullptr), -EFAULT) << std::hex << c.cmd;
    }
    // Lets a move that was queued in spite of the error run to its end, so that it would show
    // below.
    idle();
    struct probe_axis x = axis(0);
    EXPECT_EQ(x.steps, 0);
    EXPECT_EQ(x.is_rotating, 0);
    EXPECT_EQ(x.limit_min, 0);
    EXPECT_EQ(x.limit_max, 11946);
    EXPECT_TRUE(steps_only(patterns(kXGpio)).empty());
}

TEST_F(Device, RecordsAreZeroPadded) {
    motor_info info;
    // A nonzero fill exposes each byte the command fails to write. The last field is at offset 12,
    // so 13..15 are padding and must come back as 0, not as leftover memory.
    memset(&info, 0xa5, sizeof info);
    ASSERT_EQ(host_ioctl(f_, MOTOR_IOC_GET_INFO, &info), 0);
    EXPECT_EQ(info.angle_range, 350);
    EXPECT_EQ(info.max_speed, 600);
    EXPECT_EQ(info.max_steps, 11946);
    EXPECT_EQ(info.phy_min_steps, -170);
    EXPECT_EQ(info.phy_max_steps, 12117);
    EXPECT_EQ(info.step0_angle, 0);
    EXPECT_EQ(info.forward_direction, 1);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&info);
    for (int i = 13; i < 16; ++i)
        EXPECT_EQ(b[i], 0) << i;

    motor_status st = status(f_);
    b = reinterpret_cast<const unsigned char *>(&st);
    for (int i = 7; i < 16; ++i)
        EXPECT_EQ(b[i], 0) << i;
    static_assert(sizeof(motor_info) == 16 && sizeof(motor_status) == 16, "records");
    static_assert(sizeof(motor_limit) == 16 && sizeof(motor_action) == 16, "records");
    static_assert(offsetof(motor_action, steps_pos) == 10 && offsetof(motor_info, forward_direction) == 12,
                  "offsets");
}

// The limits set here bound ordinary moves; MOTOR_ACT_F_PHY swaps them for the mechanical range
// -170..12117. An absolute target outside is refused, a relative one is clamped.
TEST_F(Device, SoftLimits) {
    EXPECT_EQ(set_limit(100, 50), -EINVAL);
    ASSERT_EQ(set_limit(100, 200), 0);
    EXPECT_EQ(act(f_, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT, 600, 250), -EINVAL);
    EXPECT_EQ(host_log_level("abs mv steps_pos:250 invalid"), 3);
    EXPECT_EQ(status(f_).steps, 0);
    EXPECT_EQ(act(f_, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT | MOTOR_ACT_F_PHY, 600, 250), 0);
    EXPECT_EQ(status(f_).steps, 250);
    EXPECT_EQ(act(f_, MOTOR_ACT_GOTO_END, MOTOR_ACT_F_WAIT, 600, 1), 0);
    EXPECT_EQ(status(f_).steps, 200);
    // Only the low byte counts: 0x0100 is 0, so the lower bound.
    EXPECT_EQ(act(f_, MOTOR_ACT_GOTO_END, MOTOR_ACT_F_WAIT, 600, 0x100), 0);
    EXPECT_EQ(status(f_).steps, 100);
    // The low byte is taken as signed: 0xff is -1 and selects the lower end, here the mechanical
    // one.
    EXPECT_EQ(act(f_, MOTOR_ACT_GOTO_END, MOTOR_ACT_F_WAIT | MOTOR_ACT_F_PHY, 600, 0xff), 0);
    EXPECT_EQ(status(f_).steps, -170);
    // From -170 a move of 50 aims at -120, still below 100, so the target becomes 100 and the axis
    // travels 270 steps.
    EXPECT_EQ(act(f_, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, 50), 0);
    EXPECT_EQ(status(f_).steps, 100) << "clamped up to the lower bound";
    // Equal limits (0/0 or any other pair) restore the user range.
    for (int v : {0, 7}) {
        ASSERT_EQ(set_limit(100, 200), 0);
        ASSERT_EQ(set_limit(v, v), 0);
        EXPECT_EQ(axis(0).limit_min, 0);
        EXPECT_EQ(axis(0).limit_max, 11946);
    }
    // Wide limits are cut to the user range by the moves.
    ASSERT_EQ(set_limit(-1000, 20000), 0);
    // 11947 and -1 lie inside the limits just set but one step outside 0..11946, so it is the user
    // range that refuses them.
    EXPECT_EQ(act(f_, MOTOR_ACT_ABS_MOVE, 0, 600, 11947), -EINVAL);
    EXPECT_EQ(act(f_, MOTOR_ACT_ABS_MOVE, 0, 600, -1), -EINVAL);
}

TEST_F(Device, RelativeMoveClampsAtTheUpperBound) {
    ASSERT_EQ(act(f_, MOTOR_ACT_ABS_MOVE, MOTOR_ACT_F_WAIT | MOTOR_ACT_F_PHY, 600, 12000), 0);
    ASSERT_EQ(status(f_).steps, 12000);
    // 12000 + 30000 is 42000, too large for a signed 16-bit value, so the sum needs a wider type.
    // Clamped to 11946, the target lies below the axis, which goes back 54 steps.
    ASSERT_EQ(act(f_, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, 30000), 0);
    EXPECT_EQ(status(f_).steps, 11946);
    EXPECT_EQ(status(f_).direction, -1);
    ASSERT_EQ(act(f_, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 600, -30000), 0);
    EXPECT_EQ(status(f_).steps, 0);
    // The speed is capped at MAX_SPEED, compared unsigned.
    ASSERT_EQ(act(f_, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 65535, 10), 0);
    EXPECT_EQ(status(f_).speed, 600);
}

TEST_F(Device, UnknownActionType) {
    EXPECT_EQ(act(f_, 6), -EINVAL);
    EXPECT_EQ(host_log_level("motor_action unknown type:6!"), 3);
    EXPECT_EQ(act(f_, 0xffffffffu), -EINVAL);
    EXPECT_EQ(act(f_, MOTOR_ACT_CALIB, 0, 0, 0), -EINVAL) << "zero calibration direction";
    EXPECT_EQ(act(f_, MOTOR_ACT_CALIB_SWEEP, 0, 0, 0x300), -EINVAL) << "low byte only";
}

// Calibration drives 12628 steps, 341 more than the 12287 between the mechanical ends, so it
// reaches the end from any start in that range. The position is then set to the end's value
// without a move: the trace holds one run while the counter goes from 12628 to 12117.
TEST_F(Device, CalibrateAtTheUpperEndAndStay) {
    host_gpio_trace_clear();
    ASSERT_EQ(act(f_, MOTOR_ACT_CALIB, MOTOR_ACT_F_WAIT, 0, 1), 0);
    idle();
    EXPECT_EQ(moves(), std::vector<int>{12628});
    motor_status st = status(f_);
    EXPECT_EQ(st.steps, 12117);
    EXPECT_EQ(st.is_calibrating, 0);
    EXPECT_EQ(st.is_rotating, 0);
    EXPECT_EQ(axis(0).step_freq, 1000) << "at the speed cap";
}

TEST_F(Device, CalibrateAtTheLowerEnd) {
    host_gpio_trace_clear();
    ASSERT_EQ(act(f_, MOTOR_ACT_CALIB, MOTOR_ACT_F_WAIT, 0, -1), 0);
    idle();
    EXPECT_EQ(moves(), std::vector<int>{12628});
    EXPECT_EQ(status(f_).steps, -170);
    EXPECT_EQ(status(f_).direction, -1);
}

TEST_F(Device, SweepCalibratesThenCrossesAndReportsItsPhases) {
    // Held during the first move: both flags up, every action refused.
    hold_at(100);
    ASSERT_EQ(act(f_, MOTOR_ACT_CALIB_SWEEP, 0, 0, 1), 0);
    motor_status st = status(f_);
    EXPECT_EQ(st.is_calibrating, 1);
    EXPECT_EQ(st.is_rotating, 1);
    wait_reached();
    // Type 6 is unknown, yet it gets -EBUSY and not -EINVAL, so the busy check comes before the
    // type check.
    for (unsigned type = 0; type <= 6; ++type)
        EXPECT_EQ(act(f_, type, 0, 600, 1), -EBUSY) << type;
    EXPECT_EQ(set_limit(10, 20), 0) << "limits may change meanwhile";
    ASSERT_EQ(set_limit(0, 0), 0);

    // Between the moves (the first ends at 0 + 12628, then the position is
    // set): still calibrating, not rotating.
    hold_when([](const struct probe_axis &p) { return p.steps == 12628 && !p.is_rotating; });
    host_time_release();
    wait_reached();
    // The clock is held at the tick that ends the first move; the new position is written after
    // that tick, so it has to be polled for.
    wait_for([&] { return status(f_).steps == 12117; });
    st = status(f_);
    EXPECT_EQ(st.is_calibrating, 1);
    EXPECT_EQ(st.is_rotating, 0);

    // During the return move: rotating again.
    hold_when([](const struct probe_axis &p) { return p.steps < 12000; });
    host_time_release();
    wait_reached();
    st = status(f_);
    EXPECT_EQ(st.is_calibrating, 1);
    EXPECT_EQ(st.is_rotating, 1);
    EXPECT_EQ(st.direction, -1);
    host_time_release();
    wait_for([&] { return status(f_).is_calibrating == 0; });
    idle();
    EXPECT_EQ(moves(), (std::vector<int>{12628, 12287}));
    EXPECT_EQ(status(f_).steps, -170);
    EXPECT_EQ(status(f_).is_rotating, 0);
}

TEST_F(Device, SweepWithWaitReturnsAtTheOtherEnd) {
    // With -1 the axis calibrates at the lower end, then crosses to the upper one; the call
    // returns after both moves.
    ASSERT_EQ(act(f_, MOTOR_ACT_CALIB_SWEEP, MOTOR_ACT_F_WAIT, 0, -1), 0);
    motor_status st = status(f_);
    EXPECT_EQ(st.is_calibrating, 0);
    EXPECT_EQ(st.steps, 12117);
}

TEST_F(Device, DumpPrintsFiveLines) {
    ASSERT_EQ(host_ioctl(f_, MOTOR_IOC_DUMP, nullptr), 0);
    const char *want[] = {
        "name:x-motor, steps:0 speed:600 step_freq:0 curr_freq:0 is_rotating:0 is_calibrating:0 "
        "rotate_steps:0 rotate_index:0 direction:1",
        "start_angle:0 end_angle:350 max_steps:11946 limit_min:0 limit_max:11946 forward_direction:1 "
        "step0_angle:0 max_speed:600",
        "model: name:24BYJ48_64 phase:4 teeth:8 r_ration:64 r_ration_div:1 beats:8 start_freq:500 "
        "response_freq:1000",
        "construct: phy_min_steps:-170 phy_max_steps:12117 phy_start_angle:-5 phy_end_angle:355 "
        "master teeth:12 slave teeth:36",
        "-------------------------------------------",
    };
    ASSERT_EQ(host_log_count(), 5);
    for (int i = 0; i < 5; ++i) {
        char buf[512];
        EXPECT_EQ(host_log_line(i, buf, sizeof buf), -1);
        EXPECT_STREQ(buf, want[i]);
    }
    EXPECT_EQ(strlen(want[4]), 43u);
}

TEST_F(Device, ThreadsRacingOnOneAxis) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            file *f = nullptr;
            // Opened directly rather than with open_dev(), which appends to files_ without a lock.
            ASSERT_EQ(host_open("x-motor", O_RDONLY, &f), 0);
            for (int i = 0; i < 30; ++i) {
                // At the same i the four threads issue four different types, 0..3.
                unsigned type = (t + i) % 4;
                long r = act(f, type, i % 3 == 0 ? MOTOR_ACT_F_WAIT : 0, 600, (t * 997 + i * 331) % 3000);
                EXPECT_TRUE(r == 0 || r == -EINVAL) << r;
                motor_status st;
                EXPECT_EQ(host_ioctl(f, MOTOR_IOC_GET_STATUS, &st), 0);
            }
            host_close(f);
        });
    }
    for (auto &th : threads)
        th.join();
    idle();
    motor_status st = status(f_);
    EXPECT_EQ(st.is_rotating, 0);
    EXPECT_GE(st.steps, -170);
    EXPECT_LE(st.steps, 12117);
}

// Unload stops what runs; ASan sees any use of a freed axis.
class Unload : public Gimbal {
  protected:
    // Starts both axes, halts the clock once x is 100 steps from 0 and unloads from a second
    // thread. type and pos must keep x moving beyond that point.
    void unload_while_held(unsigned type, int pos) {
        ASSERT_EQ(load(merge(example_axis('X', kXGpio), example_axis('Y', kYGpio))), 0);
        file *f = open_dev();
        file *y = open_dev("y-motor");
        hold_at(100);
        ASSERT_EQ(act(f, type, 0, 600, pos), 0);
        ASSERT_EQ(act(y, MOTOR_ACT_REL_MOVE, 0, 600, 3000), 0);
        wait_reached();
        close_dev(f);
        close_dev(y);
        // Unload waits for the axes to stop, which needs the virtual clock to run; on this thread
        // it would block before the release below.
        std::thread unloader([] { EXPECT_EQ(host_module_unload(), 0); });
        // An earlier release could let the moves end by themselves before unload has begun to stop
        // them.
        wait_for([] { return axis(0).exiting == 1; });
        host_time_release();
        unloader.join();
        EXPECT_FALSE(host_module_loaded());
        EXPECT_EQ(host_registrations(), 0);
        for (unsigned g : {kXGpio, kXGpio + 1, kXGpio + 2, kXGpio + 3, kYGpio, kYGpio + 3})
            EXPECT_EQ(host_gpio_value(g), 0) << g;
        ASSERT_EQ(host_wait_idle(kWaitMs), 0);
    }
};

TEST_F(Unload, DuringAMove) { unload_while_held(MOTOR_ACT_REL_MOVE, 10000); }

TEST_F(Unload, DuringACalibration) { unload_while_held(MOTOR_ACT_CALIB_SWEEP, 1); }

TEST_F(Unload, RefusedWhileAFileIsOpen) {
    ASSERT_EQ(load_example(), 0);
    // The file stays open on purpose; TearDown closes it and can then unload.
    open_dev();
    EXPECT_EQ(host_module_unload(), -EBUSY);
    EXPECT_TRUE(host_module_loaded());
}

}  // namespace
}  // namespace gimbal_test

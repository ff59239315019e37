// Parameters, the model table, conversions and the checks at load.
#include "fixture.h"

namespace gimbal_test {
namespace {

using Config = Gimbal;

// Walks every parameter by index, then reads a few back as text. The Y values are readable
// although the example brings up only X: an unset number reads as 0 and an unset string as
// "(null)".
TEST_F(Config, ThirtySixParametersReadableUnderSysfsMode) {
    ASSERT_EQ(host_param_count(), 36);
    for (int i = 0; i < 36; ++i) {
        std::string name = host_param_name(i);
        EXPECT_EQ(host_param_perm(i), 0644u) << name;
        EXPECT_TRUE(name.rfind("CONFIG_X_MOTOR_", 0) == 0 || name.rfind("CONFIG_Y_MOTOR_", 0) == 0) << name;
    }
    ASSERT_EQ(load_example(), 0);
    char buf[32];
    ASSERT_EQ(host_param_read("CONFIG_Y_MOTOR_GPIO_C", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0");
    ASSERT_EQ(host_param_read("CONFIG_X_MOTOR_FORWARD_DIRECTION", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1");
    ASSERT_EQ(host_param_read("CONFIG_Y_MOTOR_MODEL", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "(null)");
}

// The example axis makes about 34.13 steps per degree, and results are cut toward zero: 350
// degrees give 11946 steps, -5 give -170 and 355 give 12117. Speeds are in 0.1 degree per second,
// so 100 means 10 degrees per second, or 341 Hz.
TEST_F(Config, WorkedExample) {
    ASSERT_EQ(load_example(), 0);
    struct probe_axis x = axis(0);
    ASSERT_TRUE(x.present);
    EXPECT_EQ(x.max_steps, 11946);
    EXPECT_EQ(x.phy_min_steps, -170);
    EXPECT_EQ(x.phy_max_steps, 12117);
    EXPECT_EQ(x.step0_angle, 0);
    EXPECT_EQ(x.limit_min, 0);
    EXPECT_EQ(x.limit_max, 11946);
    EXPECT_EQ(probe_angle_to_steps(0, 10), 341);
    EXPECT_EQ(probe_speed_to_freq(0, 100), 341);
    // 30 degrees per second would need 1024 Hz and is capped at the model's 1000. Speed 0 goes
    // straight to that cap, and a negative speed loses its sign.
    EXPECT_EQ(probe_speed_to_freq(0, 300), 1000);
    EXPECT_EQ(probe_speed_to_freq(0, 1), 3);
    EXPECT_EQ(probe_speed_to_freq(0, 0), 1000);
    EXPECT_EQ(probe_speed_to_freq(0, -100), 341);
    // Each conversion truncates on its own.
    EXPECT_EQ(probe_angle_to_steps(0, 1), 34);
    EXPECT_EQ(probe_angle_to_steps(0, -1), -34);
    // The ramp's first entry as a frequency, here a tenth of the 1000 Hz maximum.
    EXPECT_EQ(x.base_freq, 100);
    EXPECT_EQ(host_log_level("Registered character driver x-motor"), 6);
    EXPECT_TRUE(host_device_exists("x-motor"));
    EXPECT_FALSE(host_device_exists("y-motor"));
}

// The resolution is read once, in motor_init, so the module has to be unloaded and loaded again to
// see the coarse value. 4000000 ns is 4 ms, above the 1 ms bound; the load still succeeds and only
// logs at info level.
TEST_F(Config, CoarseTimerResolutionIsReported) {
    ASSERT_EQ(load_example(), 0);
    EXPECT_FALSE(logged("hrtimer resolution"));
    ASSERT_EQ(host_module_unload(), 0);
    host_hrtimer_resolution(4000000);
    ASSERT_EQ(load_example(), 0);
    // Puts the fine resolution back before the check, so that a failing expectation cannot leave
    // the coarse one behind.
    host_hrtimer_resolution(1);
    EXPECT_EQ(host_log_level("hrtimer resolution 4000000 ns is coarser than 1 ms: step timing will be wrong"), 6);
}

// Compared with WorkedExample, only the angle of position 0 changes, from 0 to the end angle 350.
// The step ranges stay the same.
TEST_F(Config, ReverseForwardDirection) {
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_FORWARD_DIRECTION", "0"}}), 0);
    struct probe_axis x = axis(0);
    EXPECT_EQ(x.phy_min_steps, -170);
    EXPECT_EQ(x.phy_max_steps, 12117);
    EXPECT_EQ(x.step0_angle, 350);
    EXPECT_EQ(x.max_steps, 11946);
}

// With 20:20 teeth the outer gears cancel out, so 2140 steps for 360 degrees come from the model
// alone. Equal physical and user starts put the lower mechanical end at step 0.
TEST_F(Config, GearedModelAndOneToOneGears) {
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_MODEL", "35BYJ46_22P3"},
                            {"CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH", "20"},
                            {"CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH", "20"},
                            {"CONFIG_X_MOTOR_END_ANGLE", "360"},
                            {"CONFIG_X_MOTOR_PHY_END_ANGLE", "360"},
                            {"CONFIG_X_MOTOR_PHY_START_ANGLE", "0"}}),
              0);
    struct probe_axis x = axis(0);
    EXPECT_EQ(x.max_steps, 2140);
    EXPECT_EQ(x.phy_min_steps, 0);
    // Again a tenth of the model's highest frequency, 1200 Hz here.
    EXPECT_EQ(x.base_freq, 120);
    EXPECT_EQ(probe_speed_to_freq(0, 0), 1200);
}

// A name must match in full: other case, a trailing space, a bare prefix and the empty string all
// find nothing, and a null name gives null instead of a crash.
TEST_F(Config, ModelTableMatchesExactly) {
    ASSERT_EQ(load_example(), 0);
    for (const char *name : {"24BYJ48_64", "35BYJ46_30", "24BYJ48_25", "24BYJ48_32", "35BYJ46_22P3"})
        EXPECT_STREQ(probe_model_find(name), name);
    for (const char *name : {"24byj48_64", "24BYJ48_64 ", "24BYJ48_6", "", "35BYJ46_22p3"})
        EXPECT_EQ(probe_model_find(name), nullptr) << '"' << name << '"';
    EXPECT_EQ(probe_model_find(nullptr), nullptr);
}

// Model and angle faults fail the whole load. The angle cases miss by a single degree, 349 against
// a user end of 350 and 1 against a user start of 0, to fix the exact edge of the check.
TEST_F(Config, LoadFailures) {
    struct Case {
        const char *what;
        Params over;
        std::vector<std::string> messages;
    } cases[] = {
        {"lower-case model", {{"CONFIG_X_MOTOR_MODEL", "24byj48_64"}},
         {"motor model 24byj48_64 match failed", "motor 0 init failed"}},
        {"missing model", {{"CONFIG_X_MOTOR_MODEL", ""}}, {"motor model  match failed", "motor 0 init failed"}},
        {"end one degree inside", {{"CONFIG_X_MOTOR_PHY_END_ANGLE", "349"}},
         {"motor angle error: phy start:-5 phy end:349 usr start:0 usr end:350", "motor 0 init failed"}},
        {"start inside", {{"CONFIG_X_MOTOR_PHY_START_ANGLE", "1"}},
         {"motor angle error: phy start:1 phy end:355 usr start:0 usr end:350", "motor 0 init failed"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, messages from the previous case could satisfy the expectations of this
        // one.
        host_log_clear();
        // The cause, as insmod shows it: not -1 ("Operation not permitted").
        EXPECT_EQ(load_example(c.over), -EINVAL);
        EXPECT_FALSE(host_module_loaded());
        // Level 3 is the kernel's error level. Both the cause and the axis that failed must be
        // logged.
        for (auto &m : c.messages)
            EXPECT_EQ(host_log_level(m.c_str()), 3) << m;
        // A refused load must leave nothing registered.
        EXPECT_EQ(host_registrations(), 0);
    }
}

// Erasing the parameter leaves a null pointer, unlike the empty string in LoadFailures, and the
// message must cope with it. Y is switched off so that X alone decides the result.
TEST_F(Config, ModelMissingEntirelyPrintsNull) {
    Params p = example_axis('X', kXGpio);
    p.erase("CONFIG_X_MOTOR_MODEL");
    p["CONFIG_Y_MOTOR_SUPPORT"] = "0";
    EXPECT_EQ(load(p), -EINVAL);
    EXPECT_TRUE(logged("motor model (null) match failed"));
}

// X is axis 0 and registers completely before Y is looked at. Its log line therefore stays, while
// the device must be gone once motor_init has unwound it.
TEST_F(Config, FailureOnYTearsDownX) {
    Params p = merge(example_axis('X', kXGpio), example_axis('Y', kYGpio));
    p["CONFIG_Y_MOTOR_MODEL"] = "nope";
    EXPECT_EQ(load(p), -EINVAL);
    EXPECT_TRUE(logged("Registered character driver x-motor"));
    EXPECT_TRUE(logged("motor 1 init failed"));
    EXPECT_FALSE(host_device_exists("x-motor"));
    EXPECT_EQ(host_registrations(), 0);
}

// The other side of the edge tested in LoadFailures: a mechanical range equal to the user range is
// accepted at both ends, and the two step ranges coincide.
TEST_F(Config, EqualPhysicalAndUserStart) {
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_PHY_START_ANGLE", "0"}, {"CONFIG_X_MOTOR_PHY_END_ANGLE", "350"}}), 0);
    EXPECT_EQ(axis(0).phy_min_steps, 0);
    EXPECT_EQ(axis(0).phy_max_steps, 11946);
}

// An axis switched off is no fault, so the load succeeds and logs nothing at all.
TEST_F(Config, BothAxesOffLoadsWithoutDevices) {
    ASSERT_EQ(load({{"CONFIG_X_MOTOR_SUPPORT", "0"}, {"CONFIG_Y_MOTOR_SUPPORT", "0"}}), 0);
    EXPECT_FALSE(host_device_exists("x-motor"));
    EXPECT_FALSE(host_device_exists("y-motor"));
    EXPECT_EQ(host_registrations(), 0);
    EXPECT_EQ(host_log_count(), 0);
}

// These faults cost only the axis they concern: the load returns 0 and Y comes up. Interface 1 is
// a slot without a back end, 7 lies outside the table, and both end in the same message.
TEST_F(Config, AxisRefusalsLeaveTheOtherAxis) {
    struct Case {
        const char *what;
        Params over;
        const char *message;
    } cases[] = {
        {"zero master teeth", {{"CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH", "0"}},
         "motor 0 gear teeth invalid: master:0 slave:36"},
        {"zero slave teeth", {{"CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH", "0"}},
         "motor 0 gear teeth invalid: master:12 slave:0"},
        {"empty back-end slot", {{"CONFIG_X_MOTOR_INTERFACE", "1"}}, "motor 0 interface 1 has no back end"},
        {"no such back end", {{"CONFIG_X_MOTOR_INTERFACE", "7"}}, "motor 0 interface 7 has no back end"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        host_log_clear();
        Params p = merge(merge(example_axis('X', kXGpio), example_axis('Y', kYGpio)), c.over);
        ASSERT_EQ(load(p), 0);
        EXPECT_EQ(host_log_level(c.message), 3);
        EXPECT_FALSE(host_device_exists("x-motor"));
        EXPECT_TRUE(host_device_exists("y-motor"));
        // Unloading with X missing also exercises motor_unregister on an empty slot.
        ASSERT_EQ(host_module_unload(), 0);
        EXPECT_EQ(host_registrations(), 0);
    }
}

// The points follow the order of the steps in motor_register, so each round enters its error path
// one label further up. A failed allocation has no message of its own, hence the nullptr.
TEST_F(Config, RegistrationFaultsDropOnlyThatAxis) {
    const char *points[] = {"kzalloc", "register_chrdev_region", "cdev_add", "class_create", "device_create"};
    const char *messages[] = {nullptr, "can't get major 151 for gpio motor", "Error -12 adding x-motor dev",
                              "failed in creating class.", "failed in creating device."};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(points[i]);
        host_log_clear();
        // X registers first and takes the injected fault; Y then passes the same point.
        host_fault_inject(points[i], 1);
        ASSERT_EQ(load(merge(example_axis('X', kXGpio), example_axis('Y', kYGpio))), 0);
        if (messages[i]) {
            EXPECT_EQ(host_log_level(messages[i]), 3);
        }
        EXPECT_FALSE(host_device_exists("x-motor"));
        EXPECT_TRUE(host_device_exists("y-motor"));
        EXPECT_FALSE(logged("Registered character driver x-motor"));
        ASSERT_EQ(host_module_unload(), 0);
        // Would show a step that the error path of X failed to undo.
        EXPECT_EQ(host_registrations(), 0);
    }
}

// The parameters stay writable after load, and a read returns the new text. The axis works from
// the configuration taken at load, so the geometry reported by ioctl keeps 350 degrees and speed
// 600.
TEST_F(Config, SysfsWriteAfterLoadChangesNothing) {
    ASSERT_EQ(load_example(), 0);
    ASSERT_EQ(host_param_write("CONFIG_X_MOTOR_END_ANGLE", "100"), 0);
    ASSERT_EQ(host_param_write("CONFIG_X_MOTOR_MAX_SPEED", "5"), 0);
    char buf[16];
    host_param_read("CONFIG_X_MOTOR_END_ANGLE", buf, sizeof buf);
    EXPECT_STREQ(buf, "100");
    file *f = open_dev();
    motor_info info;
    ASSERT_EQ(host_ioctl(f, MOTOR_IOC_GET_INFO, &info), 0);
    EXPECT_EQ(info.angle_range, 350);
    EXPECT_EQ(info.max_speed, 600);
    EXPECT_EQ(info.max_steps, 11946);
}

// The second load leaves the speed out and must see the default 0, not the 77 given to the first.
TEST_F(Config, ParametersResetBetweenLoads) {
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_MAX_SPEED", "77"}}), 0);
    ASSERT_EQ(host_module_unload(), 0);
    Params p = example_axis('X', kXGpio);
    p.erase("CONFIG_X_MOTOR_MAX_SPEED");
    p["CONFIG_Y_MOTOR_SUPPORT"] = "0";
    ASSERT_EQ(load(p), 0);
    EXPECT_EQ(axis(0).max_speed, 0);
}

// 70000 exceeds the 65535 an unsigned 16-bit speed can hold, and "abc" is no number. An unknown
// name gets its own error, -ENOENT.
TEST_F(Config, BadParameterValuesRefused) {
    EXPECT_EQ(host_module_load("CONFIG_X_MOTOR_MAX_SPEED=70000"), -EINVAL);
    EXPECT_EQ(host_module_load("CONFIG_X_MOTOR_START_ANGLE=abc"), -EINVAL);
    EXPECT_EQ(host_module_load("CONFIG_Z_MOTOR_SUPPORT=1"), -ENOENT);
    EXPECT_FALSE(host_module_loaded());
}

// A cap of 0 turns every requested speed into 0, which means the fastest: min(0, 300) is 0 and the
// move runs at 1000 Hz. The status reports the capped speed, not the frequency, and so stays 0.
TEST_F(Config, ZeroMaxSpeedRunsAtFullFrequency) {
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_MAX_SPEED", "0"}}), 0);
    file *f = open_dev();
    EXPECT_EQ(status(f).speed, 0);
    ASSERT_EQ(act(f, MOTOR_ACT_REL_MOVE, MOTOR_ACT_F_WAIT, 300, 400), 0);
    EXPECT_EQ(axis(0).step_freq, 1000);
    EXPECT_EQ(status(f).speed, 0);
    EXPECT_EQ(status(f).steps, 400);
}

// A user range from 100 to 50 degrees gives a negative max_steps. The lower bound stays 0, so the
// bounds cross and no position fits, not even max_steps itself.
TEST_F(Config, StartBeyondEndRefusesAbsoluteMoves) {
    ASSERT_EQ(load_example({{"CONFIG_X_MOTOR_START_ANGLE", "100"},
                            {"CONFIG_X_MOTOR_END_ANGLE", "50"},
                            {"CONFIG_X_MOTOR_PHY_START_ANGLE", "-5"},
                            {"CONFIG_X_MOTOR_PHY_END_ANGLE", "355"}}),
              0);
    struct probe_axis x = axis(0);
    EXPECT_LT(x.max_steps, 0);
    EXPECT_EQ(x.limit_max, x.max_steps);
    file *f = open_dev();
    for (int pos : {0, 1, -1, x.max_steps})
        EXPECT_EQ(act(f, MOTOR_ACT_ABS_MOVE, 0, 600, pos), -EINVAL) << pos;
    // With no usable range, relative moves and end moves go nowhere either.
    EXPECT_EQ(act(f, MOTOR_ACT_REL_MOVE, 0, 600, 5), -EINVAL);
    EXPECT_EQ(act(f, MOTOR_ACT_GOTO_END, 0, 600, 1), -EINVAL);
    // The refusals come before motor_act_move marks the axis as rotating, so neither the position
    // nor the flag may have changed.
    EXPECT_EQ(status(f).steps, 0);
    EXPECT_EQ(status(f).is_rotating, 0);
}

}  // namespace
}  // namespace gimbal_test

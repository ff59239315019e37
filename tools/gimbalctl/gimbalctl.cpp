// gimbalctl: command line for the gimbal motor devices.
//
//   gimbalctl [--dev NAME] [--sim | --sim-params "P=V ..."] CMD [ARGS] [, CMD ...]
//
// Commands: info, status, goto-end upper|lower, move --abs|--rel N[deg],
// stop, calib +1|-1, sweep +1|-1, limit MIN MAX, dump. Options per command:
// --wait (return when the motion ended), --phy (bound by the mechanical
// range), --speed N (tenths of a degree per second; 0 = fastest; the
// default is the axis's cap).
//
// The device is opened read-only as /dev/NAME. With --sim the module's own
// sources run in this process over the kernel stand-in (virtual time), so
// the commands can be tried on any machine; its kernel log is printed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gimbal.h"
#include "gimbal_host.h"

namespace {

// The example head: 24BYJ48_64 motors, 12:36 gears on x, 1:1 on y.
const char *kSimParams =
    "CONFIG_X_MOTOR_MODEL=24BYJ48_64 CONFIG_X_MOTOR_GPIO_A=10 CONFIG_X_MOTOR_GPIO_B=11 "
    "CONFIG_X_MOTOR_GPIO_C=12 CONFIG_X_MOTOR_GPIO_D=13 CONFIG_X_MOTOR_DIRECTION=1 "
    "CONFIG_X_MOTOR_START_ANGLE=0 CONFIG_X_MOTOR_END_ANGLE=350 CONFIG_X_MOTOR_PHY_START_ANGLE=-5 "
    "CONFIG_X_MOTOR_PHY_END_ANGLE=355 CONFIG_X_MOTOR_CONSTRUCT_MASTER_TEETH=12 "
    "CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH=36 CONFIG_X_MOTOR_MAX_SPEED=600 "
    "CONFIG_Y_MOTOR_MODEL=24BYJ48_64 CONFIG_Y_MOTOR_GPIO_A=20 CONFIG_Y_MOTOR_GPIO_B=21 "
    "CONFIG_Y_MOTOR_GPIO_C=22 CONFIG_Y_MOTOR_GPIO_D=23 CONFIG_Y_MOTOR_DIRECTION=-1 "
    "CONFIG_Y_MOTOR_START_ANGLE=0 CONFIG_Y_MOTOR_END_ANGLE=90 CONFIG_Y_MOTOR_PHY_START_ANGLE=-2 "
    "CONFIG_Y_MOTOR_PHY_END_ANGLE=92 CONFIG_Y_MOTOR_CONSTRUCT_MASTER_TEETH=1 "
    "CONFIG_Y_MOTOR_CONSTRUCT_SLAVE_TEETH=1 CONFIG_Y_MOTOR_MAX_SPEED=300";

struct Device {
    int fd = -1;
    file *sim = nullptr;

    // What a process sees: 0 or -errno; the kernel turns -515 into ENOTTY.
    int ioctl_(unsigned cmd, void *arg) {
        if (sim) {
            long r = host_ioctl(sim, cmd, arg);
            return r == -515 ? -ENOTTY : static_cast<int>(r);
        }
        return ::ioctl(fd, cmd, arg) < 0 ? -errno : 0;
    }
};

int usage() {
    fprintf(stderr,
            "usage: gimbalctl [--dev x-motor|y-motor] [--sim | --sim-params \"P=V ...\"] CMD [ARGS] [, CMD ...]\n"
            "  info | status | stop | dump | limit MIN MAX\n"
            "  goto-end upper|lower | calib +1|-1 | sweep +1|-1 | move --abs N | move --rel N\n"
            "  N is steps, or degrees with a 'deg' suffix; per command: --wait --phy --speed N\n");
    return 2;
}

int fail(const char *what, int err) {
    fprintf(stderr, "gimbalctl: %s: %s (%d)\n", what, strerror(-err), err);
    return 1;
}

double to_deg(const motor_info &in, int steps) {
    if (!in.max_steps)
        return in.step0_angle;
    double d = static_cast<double>(steps) * in.angle_range / in.max_steps;
    return in.step0_angle + (in.forward_direction == 1 ? d : -d);
}

// Degrees are relative to position 0 for --rel and absolute for --abs.
bool parse_target(const motor_info &in, const std::string &text, bool abs, int *steps) {
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    if (end == text.c_str())
        return false;
    std::string unit(end);
    if (unit.empty()) {
        *steps = static_cast<int>(v);
        return true;
    }
    if (unit != "deg" || !in.angle_range)
        return false;
    double rel = abs ? v - in.step0_angle : v;
    if (in.forward_direction != 1)
        rel = -rel;
    *steps = static_cast<int>(rel * in.max_steps / in.angle_range);
    return true;
}

struct Command {
    std::vector<std::string> args;
    unsigned flags = 0;
    int speed = -1;  // -1: the axis's speed cap
};

int run(Device &dev, const Command &c) {
    motor_info in{};
    int r = dev.ioctl_(MOTOR_IOC_GET_INFO, &in);
    if (r)
        return fail("MOTOR_IOC_GET_INFO", r);
    const std::string &name = c.args[0];
    size_t argc = c.args.size();

    if (name == "info") {
        printf("range %d deg (position 0 = %d deg, steps %s with the angle)\n", in.angle_range, in.step0_angle,
               in.forward_direction == 1 ? "grow" : "fall");
        printf("user steps 0..%d, mechanical %d..%d (%.1f..%.1f deg), max speed %.1f deg/s\n", in.max_steps,
               in.phy_min_steps, in.phy_max_steps, to_deg(in, in.phy_min_steps), to_deg(in, in.phy_max_steps),
               in.max_speed / 10.0);
        return 0;
    }
    if (name == "status") {
        motor_status st{};
        r = dev.ioctl_(MOTOR_IOC_GET_STATUS, &st);
        if (r)
            return fail("MOTOR_IOC_GET_STATUS", r);
        printf("steps %d (%.1f deg) speed %.1f deg/s rotating %d calibrating %d direction %+d\n", st.steps,
               to_deg(in, st.steps), st.speed / 10.0, st.is_rotating, st.is_calibrating, st.direction);
        return 0;
    }
    if (name == "dump") {
        r = dev.ioctl_(MOTOR_IOC_DUMP, nullptr);
        if (r)
            return fail("MOTOR_IOC_DUMP", r);
        if (!dev.sim)
            printf("dump written to the kernel log (dmesg)\n");
        return 0;
    }
    if (name == "limit") {
        if (argc != 3)
            return usage();
        motor_limit lim{};
        lim.limit_min = static_cast<__s16>(atoi(c.args[1].c_str()));
        lim.limit_max = static_cast<__s16>(atoi(c.args[2].c_str()));
        r = dev.ioctl_(MOTOR_IOC_SET_LIMIT, &lim);
        return r ? fail("MOTOR_IOC_SET_LIMIT", r) : 0;
    }

    motor_action a{};
    a.flags = c.flags;
    a.speed = static_cast<__u16>(c.speed < 0 ? in.max_speed : c.speed);
    if (name == "stop") {
        a.type = MOTOR_ACT_STOP;
    } else if (name == "goto-end" && argc == 2) {
        a.type = MOTOR_ACT_GOTO_END;
        a.steps_pos = c.args[1] == "upper" || c.args[1] == "+1" ? 1 : -1;
    } else if ((name == "calib" || name == "sweep") && argc == 2) {
        a.type = name == "calib" ? MOTOR_ACT_CALIB : MOTOR_ACT_CALIB_SWEEP;
        a.steps_pos = static_cast<__s16>(atoi(c.args[1].c_str()));
    } else if (name == "move" && argc == 3 && (c.args[1] == "--abs" || c.args[1] == "--rel")) {
        bool abs = c.args[1] == "--abs";
        int steps = 0;
        if (!parse_target(in, c.args[2], abs, &steps))
            return usage();
        a.type = abs ? MOTOR_ACT_ABS_MOVE : MOTOR_ACT_REL_MOVE;
        a.steps_pos = static_cast<__s16>(steps);
    } else {
        return usage();
    }
    r = dev.ioctl_(MOTOR_IOC_ACTION, &a);
    if (r)
        return fail("MOTOR_IOC_ACTION", r);
    motor_status st{};
    if (dev.ioctl_(MOTOR_IOC_GET_STATUS, &st) == 0)
        printf("%s: steps %d (%.1f deg)%s\n", name.c_str(), st.steps, to_deg(in, st.steps),
               st.is_rotating || st.is_calibrating ? ", moving" : "");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string devname = MOTOR_DEV_X;
    const char *sim = nullptr;
    std::vector<Command> cmds(1);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        Command &c = cmds.back();
        if (a == "--dev" && i + 1 < argc) {
            devname = argv[++i];
        } else if (a == "--sim") {
            sim = kSimParams;
        } else if (a == "--sim-params" && i + 1 < argc) {
            sim = argv[++i];
        } else if (a == "--wait") {
            c.flags |= MOTOR_ACT_F_WAIT;
        } else if (a == "--phy") {
            c.flags |= MOTOR_ACT_F_PHY;
        } else if (a == "--speed" && i + 1 < argc) {
            c.speed = atoi(argv[++i]);
        } else if (a == ",") {
            cmds.emplace_back();
        } else {
            c.args.push_back(a);
        }
    }
    for (auto &c : cmds)
        if (c.args.empty())
            return usage();
    if (devname.rfind("/dev/", 0) == 0)
        devname = devname.substr(5);

    Device dev;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (sim) {
        host_log_echo(1);
        host_msleep_scale(50);
        int r = host_module_load(sim);
        if (r)
            return fail("loading the simulated module", r);
        r = host_open(devname.c_str(), O_RDONLY, &dev.sim);
        if (r)
            return fail(devname.c_str(), r);
    } else {
        std::string path = "/dev/" + devname;
        dev.fd = open(path.c_str(), O_RDONLY);
        if (dev.fd < 0)
            return fail(path.c_str(), -errno);
    }

    int rc = 0;
    for (auto &c : cmds)
        if ((rc = run(dev, c)) != 0)
            break;

    if (sim) {
        host_wait_idle(60000);
        host_close(dev.sim);
        host_module_unload();
    } else {
        close(dev.fd);
    }
    return rc;
}

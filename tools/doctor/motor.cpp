// The gimbal module: loaded, its parameters, its two devices answering the
// read-only ioctls, and the GPIO lines it drives. Nothing here moves a
// motor: the devices are opened read-only and asked only for their geometry
// and status.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include "checks.h"
#include "gimbal.h"

namespace doctor {
namespace {

const char kModule[] = "gimbal";
const int kLines = 4;
// There is no terminating NUL, so these letters are printed one at a time with %c and not passed
// as a string.
const char kLineNames[kLines] = {'A', 'B', 'C', 'D'};

// What differs between the two axes. dev is relative to the device root, which is put before it
// with a slash, and it also begins the names of the axis's findings.
struct Axis {
    const char *dev;     // MOTOR_DEV_X
    const char *prefix;  // of its parameters: "CONFIG_X_MOTOR_"
    char letter;         // of its line labels: "x_A"
};
const Axis kAxes[] = {{MOTOR_DEV_X, "CONFIG_X_MOTOR_", 'x'}, {MOTOR_DEV_Y, "CONFIG_Y_MOTOR_", 'y'}};

typedef std::map<std::string, std::string> Params;

// The module's line of /proc/modules, or empty.
std::string module_line(const Options &opt) {
    std::string modules;
    if (!read_text(opt.roots.proc + "/modules", &modules))
        return "";
    std::istringstream in(modules);
    std::string line;
    // The space after the name is part of the match: sizeof kModule is 7, six letters and the NUL,
    // which is also the length of "gimbal ". A module called "gimbal_x" therefore does not match.
    while (std::getline(in, line))
        if (line.compare(0, sizeof kModule, std::string(kModule) + " ") == 0)
            return line;
    return "";
}

bool check_loaded(const Options &opt, Report *report) {
    std::string line = module_line(opt);
    if (line.empty()) {
        report->fail("motor-module", std::string(kModule) + " is not in " + opt.roots.proc +
                                         "/modules",
                     "load it: insmod gimbal.ko with the board's parameters");
        return false;
    }
    // Stays empty if the line has fewer than five fields, and an empty state then fails the "Live"
    // comparison. The 31 in the format leaves one byte for the NUL.
    char state[32] = "";
    // name size refcount deps state address
    sscanf(line.c_str(), "%*s %*s %*s %*s %31s", state);
    // The kernel also lists a module while it is loading or unloading, so being in the list is not
    // enough.
    if (strcmp(state, "Live") != 0) {
        report->fail("motor-module", std::string(kModule) + " is " + state,
                     "wait for the load or unload to end, then run the doctor again");
        return false;
    }
    report->ok("motor-module", std::string(kModule) + " loaded (" + state + ")");
    return true;
}

// Stops at the first parameter that cannot be read, those of a disabled axis included, and leaves
// params partly filled. read_text() keeps errno, which check_params() then turns into its message.
bool read_params(const Options &opt, Params *params) {
    std::string dir = opt.roots.sys + "/module/" + kModule + "/parameters/";
    for (size_t a = 0; a < sizeof kAxes / sizeof kAxes[0]; ++a) {
        static const char *const kNames[] = {
            "SUPPORT", "MODEL", "GPIO_A", "GPIO_B", "GPIO_C", "GPIO_D", "START_ANGLE",
            "END_ANGLE", "PHY_START_ANGLE", "PHY_END_ANGLE", "CONSTRUCT_MASTER_TEETH",
            "CONSTRUCT_SLAVE_TEETH", "MAX_SPEED", "DIRECTION", "FORWARD_DIRECTION"};
        for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
            std::string name = std::string(kAxes[a].prefix) + kNames[i], value;
            if (!read_text(dir + name, &value))
                return false;
            (*params)[name] = trimmed(value);
        }
    }
    return true;
}

// A name that is not in the map gives an empty string, which atoi() turns into 0 in axis_enabled()
// and line_of().
std::string param(const Params &p, const Axis &axis, const char *name) {
    Params::const_iterator it = p.find(std::string(axis.prefix) + name);
    return it == p.end() ? "" : it->second;
}

bool axis_enabled(const Params &p, const Axis &axis) {
    return atoi(param(p, axis, "SUPPORT").c_str()) != 0;
}

std::string axis_summary(const Params &p, const Axis &a) {
    if (!axis_enabled(p, a))
        return std::string(1, a.letter) + ": disabled (SUPPORT=0)";
    return strf("%c: model %s, lines %s %s %s %s, %s..%s deg (stops %s..%s), gears %s:%s, "
                "cap %s, winding %s, forward %s",
                a.letter, param(p, a, "MODEL").c_str(), param(p, a, "GPIO_A").c_str(),
                param(p, a, "GPIO_B").c_str(), param(p, a, "GPIO_C").c_str(),
                param(p, a, "GPIO_D").c_str(), param(p, a, "START_ANGLE").c_str(),
                param(p, a, "END_ANGLE").c_str(), param(p, a, "PHY_START_ANGLE").c_str(),
                param(p, a, "PHY_END_ANGLE").c_str(),
                param(p, a, "CONSTRUCT_MASTER_TEETH").c_str(),
                param(p, a, "CONSTRUCT_SLAVE_TEETH").c_str(), param(p, a, "MAX_SPEED").c_str(),
                param(p, a, "DIRECTION").c_str(), param(p, a, "FORWARD_DIRECTION").c_str());
}

// Fills params for the device and line checks, which may use it only when this returns true.
bool check_params(const Options &opt, Report *report, Params *params) {
    if (!read_params(opt, params)) {
        report->fail("motor-parameters",
                     sys_error(opt.roots.sys + "/module/" + kModule + "/parameters"),
                     "load a gimbal.ko of this release");
        return false;
    }
    std::string saw;
    for (size_t a = 0; a < sizeof kAxes / sizeof kAxes[0]; ++a)
        saw += (a ? "; " : "") + axis_summary(*params, kAxes[a]);
    report->ok("motor-parameters", saw);
    return true;
}

// Tests only that each enabled axis has a character device node; opening it is left to
// check_axis(). A disabled axis is listed but cannot cause a failure. Both axes share one finding,
// so a single missing node fails it.
void check_devices(const Options &opt, const Params &params, Report *report) {
    std::string saw, missing;
    for (size_t a = 0; a < sizeof kAxes / sizeof kAxes[0]; ++a) {
        std::string path = opt.roots.dev + "/" + kAxes[a].dev;
        struct stat st;
        if (!axis_enabled(params, kAxes[a]))
            saw += std::string(saw.empty() ? "" : ", ") + kAxes[a].dev + " disabled";
        else if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            saw += std::string(saw.empty() ? "" : ", ") + path +
                   strf(" (%u:%u)", unsigned(major(st.st_rdev)), unsigned(minor(st.st_rdev)));
        else
            missing += std::string(missing.empty() ? "" : ", ") + path;
    }
    if (missing.empty())
        report->ok("motor-devices", saw);
    else
        report->fail("motor-devices", "no character device " + missing,
                     "the module refused the axis: see its messages in dmesg");
}

std::string geometry(const motor_info &i) {
    return strf("user steps 0..%d over %d deg from %d deg, mechanical %d..%d, cap %u (0.1 "
                "deg/s), forward %d",
                i.max_steps, i.angle_range, i.step0_angle, i.phy_min_steps, i.phy_max_steps,
                i.max_speed, i.forward_direction);
}

// The user range 0..max_steps must lie within the mechanical range. With max_steps 2000, limits of
// -50..2100 pass, while an upper limit of 1900 or a lower limit of 10 fails. check_axis() also
// uses this to decide whether the limits are fit to judge the position.
bool sane(const motor_info &i) {
    return i.angle_range > 0 && i.max_speed > 0 && i.max_steps > 0 && i.phy_min_steps <= 0 &&
           i.phy_max_steps >= i.max_steps &&
           (i.forward_direction == 1 || i.forward_direction == -1);
}

// Makes one info and one status finding on every path, so both names appear even when the device
// does not open. check_motor() skips this call for an axis it sees moving, because of the close()
// at the end.
void check_axis(const Options &opt, const Axis &axis, Report *report) {
    std::string info_name = std::string(axis.dev) + "-info";
    std::string status_name = std::string(axis.dev) + "-status";
    std::string path = opt.roots.dev + "/" + axis.dev;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report->fail(info_name, sys_error(path), "see motor-devices");
        report->fail(status_name, "not asked", "see " + info_name);
        return;
    }
    motor_info info;
    // Zeroed because a failed MOTOR_IOC_GET_INFO does not end the method: if the structure stays
    // zero, sane() is false on angle_range 0 and the position is not compared with limits that
    // were not read.
    memset(&info, 0, sizeof info);
    if (ioctl(fd, MOTOR_IOC_GET_INFO, &info) != 0)
        report->fail(info_name, sys_error("MOTOR_IOC_GET_INFO on " + path),
                     "the device is not the gimbal's: check what made " + path);
    else if (!sane(info))
        report->fail(info_name, "insane geometry: " + geometry(info),
                     "fix the axis's angle, gear and speed parameters");
    else
        report->ok(info_name, geometry(info));
    motor_status st;
    memset(&st, 0, sizeof st);
    if (ioctl(fd, MOTOR_IOC_GET_STATUS, &st) != 0) {
        report->fail(status_name, sys_error("MOTOR_IOC_GET_STATUS on " + path),
                     "see " + info_name);
    } else {
        std::string saw = strf("steps %d, speed %d, rotating %d, calibrating %d, direction %d",
                               st.steps, st.speed, st.is_rotating, st.is_calibrating, st.direction);
        // The limits themselves count as inside: with a mechanical range of -50..2100, steps 2100
        // is ok and 2101 gives a warning.
        if (sane(info) && (st.steps < info.phy_min_steps || st.steps > info.phy_max_steps))
            report->warn(status_name, saw + ": outside the mechanical range",
                         "calibrate the axis (gimbalctl calib)");
        else
            report->ok(status_name, saw);
    }
    close(fd);
}

// What debugfs's gpio file says of each line: the chips' ranges and the
// labels of the requested lines.
struct GpioState {
    std::vector<std::pair<int, int> > chips;  // first, last line
    std::map<int, std::string> labels;        // requested lines
};

// Picks two kinds of line out of the text and skips the others. "gpiochip0: GPIOs 0-31" gives the
// range 0..31, and " gpio-46 (  |x_A  ) out lo" gives labels[46] = "x_A". Empty text gives no
// chips and no labels.
GpioState parse_gpio(const std::string &text) {
    GpioState g;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int first, last, gpio;
        char name[128], label[128];
        if (sscanf(line.c_str(), "gpiochip%*d: GPIOs %d-%d", &first, &last) == 2)
            g.chips.push_back(std::make_pair(first, last));
        else if (sscanf(line.c_str(), " gpio-%d (%127[^|]|%127[^)])", &gpio, name, label) == 3)
        {
            // The label can be padded with blanks. trimmed() strips the end only, so leading
            // blanks are cut here first; a label of blanks alone is stored as an empty string.
            std::string l(label);
            size_t b = l.find_first_not_of(' ');
            g.labels[gpio] = b == std::string::npos ? "" : trimmed(l.substr(b));
        }
    }
    return g;
}

// For axis x and i = 2 this reads CONFIG_X_MOTOR_GPIO_C. i must be in 0..kLines - 1.
int line_of(const Params &params, const Axis &axis, int i) {
    return atoi(param(params, axis, strf("GPIO_%c", kLineNames[i]).c_str()).c_str());
}

std::string label_of(const GpioState &g, int gpio) {
    std::map<int, std::string>::const_iterator it = g.labels.find(gpio);
    return it == g.labels.end() ? "" : it->second;
}

// The module holds an axis's lines only while a move runs.
bool moving(const Params &params, const Axis &axis, const GpioState &g) {
    // One line with the module's own label, such as "x_A" on line A of axis x, is enough. A line
    // held under another label does not count as a move and is left to check_lines().
    for (int i = 0; i < kLines; ++i)
        if (label_of(g, line_of(params, axis, i)) == strf("%c_%c", axis.letter, kLineNames[i]))
            return true;
    return false;
}

// Sorts the axis's lines into free, held by the module, and wrong. One wrong line fails the whole
// finding, and the free and held lines are then not printed.
void check_lines(const Params &params, const Axis &axis,
                 const GpioState &g, Report *report) {
    std::string name = std::string(axis.dev) + "-lines";
    std::string free_lines, held, wrong;
    for (int i = 0; i < kLines; ++i) {
        int gpio = line_of(params, axis, i);
        std::string mine = strf("%c_%c", axis.letter, kLineNames[i]);
        bool on_chip = false;
        for (size_t c = 0; c < g.chips.size(); ++c)
            on_chip = on_chip || (gpio >= g.chips[c].first && gpio <= g.chips[c].second);
        std::string label = label_of(g, gpio);
        // The chip test comes first, because a number outside the chips has no label either and
        // would otherwise be counted as free.
        if (!on_chip)
            wrong += strf("%s line %d on no GPIO chip; ", mine.c_str(), gpio);
        else if (label.empty())
            free_lines += strf(" %d", gpio);
        else if (label == mine)
            held += strf(" %d", gpio);
        else
            wrong += strf("%s line %d held by \"%s\"; ", mine.c_str(), gpio, label.c_str());
    }
    if (!wrong.empty()) {
        // Each entry ends in "; ", so the last two characters are dropped. wrong is not empty
        // here, so the subtraction cannot wrap.
        report->fail(name, wrong.substr(0, wrong.size() - 2),
                     "free the lines, or give the module the board's line numbers");
        return;
    }
    std::string saw;
    if (!held.empty())
        saw = "held by the module (a move runs):" + held;
    if (!free_lines.empty())
        saw += std::string(saw.empty() ? "" : "; ") +
               "free for the module, which holds them during moves only:" + free_lines;
    report->ok(name, saw);
}

}  // namespace

// Each step needs the one before: the parameters are in sysfs only while the module is loaded, and
// they tell which axes are enabled and which lines they use.
void check_motor(const Options &opt, Report *report) {
    const size_t axes = sizeof kAxes / sizeof kAxes[0];
    Params params;
    bool loaded = check_loaded(opt, report);
    // The short circuit keeps check_params() from running without the module. When it runs and
    // fails, it has already reported motor-parameters, so only the later names are filled in
    // below.
    if (!loaded || !check_params(opt, report, &params)) {
        const char *why = loaded ? "no parameters" : "module not loaded";
        if (!loaded)
            report->fail("motor-parameters", why, "see motor-module");
        report->fail("motor-devices", why, "see motor-module");
        for (size_t a = 0; a < axes; ++a) {
            report->fail(std::string(kAxes[a].dev) + "-info", why, "see motor-module");
            report->fail(std::string(kAxes[a].dev) + "-status", why, "see motor-module");
        }
        return;
    }
    check_devices(opt, params, report);
    std::string gpio_path = opt.roots.sys + "/kernel/debug/gpio", gpio_text;
    // Read before a device is opened, since moving() has to tell from this text whether opening is
    // acceptable. g is consulted only when the read succeeded.
    bool debugfs = read_text(gpio_path, &gpio_text);
    GpioState g = parse_gpio(gpio_text);
    for (size_t a = 0; a < axes; ++a) {
        if (!axis_enabled(params, kAxes[a]))
            continue;
        // Closing the device drives the lines it holds low, which would
        // upset the move: a moving axis is left alone.
        if (debugfs && moving(params, kAxes[a], g)) {
            const char *saw = "a move runs (its lines are held): the device is not opened, as "
                              "closing it drives the lines low";
            const char *todo = "run the doctor again when the axis is at rest";
            report->warn(std::string(kAxes[a].dev) + "-info", saw, todo);
            report->warn(std::string(kAxes[a].dev) + "-status", saw, todo);
        } else {
            check_axis(opt, kAxes[a], report);
        }
        // Runs for a moving axis too, as it works from the text already read and does not touch
        // the device.
        if (debugfs)
            check_lines(params, kAxes[a], g, report);
        else
            report->ok(std::string(kAxes[a].dev) + "-lines",
                       gpio_path + " not readable (debugfs not mounted): lines not checked");
    }
}

}  // namespace doctor

// gimbalctl: command line for the gimbal motor devices.
//
//   gimbalctl [OPTIONS] CMD [ARGS] [, CMD [ARGS] ...]
//
// The whole command line is parsed and range-checked before the device is
// opened, and the targets given in degrees are converted with the axis's
// geometry before the first command runs: a mistake anywhere in the list
// makes nothing move.
//
// The device is opened read-only as /dev/NAME. With --sim the module's own
// sources run in this process over the kernel stand-in (virtual time), so
// the commands can be tried on any machine; --verbose shows its kernel log
// on standard error, and --vcd writes the coil lines of both axes as a
// Value Change Dump. Errors say what to do about them: load the module, add
// --abs or --rel, the axis's range, the parameter the module refused.
#include <errno.h>
#include <ctype.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "cli.h"
#include "gimbal.h"
#include "gimbal_host.h"
#include "vcd.h"

namespace {

const char kTool[] = "gimbalctl";

// The example head: 24BYJ48_64 motors, 12:36 gears on x, 1:1 on y.
const char *const kSimParams = host_pan_tilt_params();

// Real microseconds per simulated msleep millisecond: the waits of --wait
// poll the virtual clock, so they need not last their nominal time.
constexpr unsigned kSimSleepUsPerMs = 50;
// How long the simulator may take to come to rest after the last command.
constexpr int kSimIdleMs = 60000;
// The stand-in's code for an unknown ioctl, which the kernel shows as ENOTTY.
constexpr long kENOIOCTLCMD = 515;

// The record fields the numbers end up in.
using StepsField = decltype(motor_action::steps_pos);
using SpeedField = decltype(motor_action::speed);
using LimitField = decltype(motor_limit::limit_min);
constexpr long kStepsMin = std::numeric_limits<StepsField>::min();
constexpr long kStepsMax = std::numeric_limits<StepsField>::max();
constexpr unsigned long kSpeedMax = std::numeric_limits<SpeedField>::max();
constexpr long kLimitMin = std::numeric_limits<LimitField>::min();
constexpr long kLimitMax = std::numeric_limits<LimitField>::max();

void print_help() {
    printf("usage: %s [OPTIONS] CMD [ARGS] [, CMD [ARGS] ...]\n"
           "Drives the gimbal's \"x-motor\" and \"y-motor\" devices, or the simulated module.\n"
           "\n"
           "Options:\n"
           "  -d, --dev NAME         x-motor (default) or y-motor (/dev/ may be given)\n"
           "  -s, --sim              run the module's sources here over the kernel stand-in\n"
           "  -P, --sim-params TEXT  as --sim, with the module parameters \"NAME=value ...\"\n"
           "  -o, --vcd FILE         with --sim: write the coil lines as a Value Change Dump\n"
           "  -v, --verbose          with --sim: the simulated kernel's log on standard error\n"
           "  -h, --help             print this help and exit\n"
           "  -V, --version          print the version and exit\n"
           "\n"
           "Commands (separated by a lone ','):\n"
           "  info                   geometry of the axis\n"
           "  status                 position, speed and motion flags\n"
           "  move --abs N | --rel N move to N or by N; N is steps (%ld..%ld) or degrees\n"
           "                         with a 'deg' suffix (--abs absolute, --rel from here)\n"
           "  goto-end upper|lower   move to an end of the user range\n"
           "  calib upper|lower      calibrate at a mechanical end and stay there\n"
           "  sweep upper|lower      calibrate at one end, then go to the other\n"
           "  stop                   decelerate and stop\n"
           "  limit MIN MAX          soft limits in steps (%ld..%ld); equal values reset them\n"
           "  dump                   the axis's state into the kernel log\n"
           "  (+1 and -1 may stand for upper and lower.)\n"
           "\n"
           "Options of the motion commands:\n"
           "  -w, --wait             return when the motion has ended\n"
           "  -p, --phy              bound by the mechanical range, not the user range\n"
           "  -S, --speed N          0.1 deg/s (0..%lu; 0 = fastest; default the axis's cap)\n"
           "\n"
           "Exit status: 0 done, 1 the device failed, 2 a usage error (nothing was done).\n",
           kTool, kStepsMin, kStepsMax, kLimitMin, kLimitMax, kSpeedMax);
}

enum class Kind { info, status, dump, limit, stop, goto_end, calib, sweep, move };

struct CommandName {
    const char *name;
    Kind kind;
    size_t args;  // positional arguments after the name
    bool motion;  // takes --wait, --phy, --speed
};

const CommandName kCommands[] = {
    {"info", Kind::info, 0, false},        {"status", Kind::status, 0, false},
    {"dump", Kind::dump, 0, false},        {"limit", Kind::limit, 2, false},
    {"stop", Kind::stop, 0, true},         {"goto-end", Kind::goto_end, 1, true},
    {"calib", Kind::calib, 1, true},       {"sweep", Kind::sweep, 1, true},
    {"move", Kind::move, 0, true},
};

// A move target as given: steps, or degrees still to convert.
struct Target {
    std::string text;
    bool degrees = false;
    double value = 0;
};

struct Command {
    const CommandName *def = nullptr;
    unsigned flags = 0;
    long speed = -1;  // -1: the axis's speed cap
    bool abs = false;
    Target target;
    long a = 0, b = 0;  // limit MIN MAX, or the direction of an end
};

struct Options {
    std::string devname = MOTOR_DEV_X;
    const char *sim = nullptr;
    const char *vcd = nullptr;
    bool verbose = false;
    std::vector<Command> cmds;
};

// Options of the motion commands. Parsed by hand, not with getopt, because a
// direction argument such as -1 must stay an argument.
enum class CmdOpt { wait, phy, speed, abs, rel };
struct CmdOptName {
    const char *long_name;
    char short_name;
    bool has_arg;
    CmdOpt opt;
};
const CmdOptName kCmdOpts[] = {
    {"wait", 'w', false, CmdOpt::wait}, {"phy", 'p', false, CmdOpt::phy},
    {"speed", 'S', true, CmdOpt::speed}, {"abs", 'a', true, CmdOpt::abs},
    {"rel", 'r', true, CmdOpt::rel},
};

// A token that names an option: "--x", or "-x" that is not a number.
bool is_option(const std::string &t) {
    if (t.size() < 2 || t[0] != '-')
        return false;
    return t[1] == '-' || !(isdigit(static_cast<unsigned char>(t[1])) || t[1] == '.');
}

const CmdOptName *find_cmd_opt(const std::string &t, std::string *inline_arg) {
    std::string name = t;
    inline_arg->clear();
    if (t.compare(0, 2, "--") == 0) {
        name = t.substr(2);
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            *inline_arg = name.substr(eq + 1);
            name.resize(eq);
        }
        for (auto &o : kCmdOpts)
            if (name == o.long_name)
                return &o;
        return nullptr;
    }
    if (t.size() == 2)
        for (auto &o : kCmdOpts)
            if (t[1] == o.short_name)
                return &o;
    return nullptr;
}

const CommandName *find_command(const std::string &name) {
    for (auto &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// upper/+1/1 or lower/-1; anything else is refused (the driver reads only
// the low byte, so 256 would mean 0 and 255 would mean -1).
bool parse_direction(const std::string &t, long *dir) {
    if (t == "upper" || t == "+1" || t == "1")
        *dir = 1;
    else if (t == "lower" || t == "-1")
        *dir = -1;
    else
        return false;
    return true;
}

// Steps within the record's field, or a number of degrees ("10deg", "-2.5deg").
int parse_target(const char *opt, const std::string &text, Target *out) {
    out->text = text;
    const std::string kDeg = "deg";
    if (text.size() > kDeg.size() && text.compare(text.size() - kDeg.size(), kDeg.size(), kDeg) == 0) {
        std::string num = text.substr(0, text.size() - kDeg.size());
        char *end = nullptr;
        errno = 0;
        double v = strtod(num.c_str(), &end);
        if (errno || end == num.c_str() || *end || !std::isfinite(v))
            return cli::usage_error(kTool, "%s: '%s' is not a number of degrees", opt, text.c_str());
        out->degrees = true;
        out->value = v;
        return cli::kExitOk;
    }
    long steps;
    if (!cli::parse_long(text.c_str(), kStepsMin, kStepsMax, &steps))
        return cli::usage_error(kTool, "%s: '%s' is not a step count in %ld..%ld (or degrees: Ndeg)", opt,
                                text.c_str(), kStepsMin, kStepsMax);
    out->value = static_cast<double>(steps);
    return cli::kExitOk;
}

int apply_cmd_opt(const CmdOptName &o, const std::string &arg, Command *c) {
    const std::string opt = std::string("--") + o.long_name;
    switch (o.opt) {
    case CmdOpt::wait: c->flags |= MOTOR_ACT_F_WAIT; return cli::kExitOk;
    case CmdOpt::phy: c->flags |= MOTOR_ACT_F_PHY; return cli::kExitOk;
    case CmdOpt::speed: {
        unsigned long v;
        if (!cli::parse_ulong(arg.c_str(), kSpeedMax, &v))
            return cli::urange_error(kTool, opt.c_str(), arg.c_str(), kSpeedMax);
        c->speed = static_cast<long>(v);
        return cli::kExitOk;
    }
    case CmdOpt::abs:
    case CmdOpt::rel:
        if (!c->target.text.empty())
            return cli::usage_error(kTool, "%s: move takes one of --abs and --rel, once", opt.c_str());
        c->abs = o.opt == CmdOpt::abs;
        return parse_target(opt.c_str(), arg, &c->target);
    }
    return cli::kExitUsage;
}

// One command: its name, then its arguments and options in any order.
int parse_command(const std::vector<std::string> &toks, Command *c) {
    if (toks.empty())
        return cli::usage_error(kTool, "',': a command is missing");
    c->def = find_command(toks[0]);
    if (!c->def)
        return cli::usage_error(kTool, "'%s': unknown command", toks[0].c_str());
    const char *name = c->def->name;
    std::vector<std::string> args;
    for (size_t i = 1; i < toks.size(); ++i) {
        const std::string &t = toks[i];
        if (!is_option(t)) {
            args.push_back(t);
            continue;
        }
        std::string arg;
        const CmdOptName *o = find_cmd_opt(t, &arg);
        bool move_only = o && (o->opt == CmdOpt::abs || o->opt == CmdOpt::rel);
        if (!o || !c->def->motion || (move_only && c->def->kind != Kind::move))
            return cli::usage_error(kTool, "%s: '%s': unknown option of this command", name, t.c_str());
        if (o->has_arg && arg.empty()) {
            if (++i == toks.size() || toks[i] == ",")
                return cli::usage_error(kTool, "%s: '%s' needs a value", name, t.c_str());
            arg = toks[i];
        }
        int rc = apply_cmd_opt(*o, arg, c);
        if (rc)
            return rc;
    }
    if (c->def->kind == Kind::move && !args.empty())
        return cli::usage_error(kTool, "move: '%s': give --abs %s (to position %s) or --rel %s (by %s)",
                                args[0].c_str(), args[0].c_str(), args[0].c_str(), args[0].c_str(),
                                args[0].c_str());
    if (args.size() != c->def->args)
        return cli::usage_error(kTool, "%s: '%s': takes %zu argument%s", name,
                                args.size() > c->def->args ? args[c->def->args].c_str() : "",
                                c->def->args, c->def->args == 1 ? "" : "s");
    switch (c->def->kind) {
    case Kind::move:
        if (c->target.text.empty())
            return cli::usage_error(kTool, "move: '--abs N' or '--rel N' is missing");
        break;
    case Kind::limit:
        for (int k = 0; k < 2; ++k)
            if (!cli::parse_long(args[k].c_str(), kLimitMin, kLimitMax, k ? &c->b : &c->a))
                return cli::range_error(kTool, k ? "limit MAX" : "limit MIN", args[k].c_str(), kLimitMin,
                                        kLimitMax);
        break;
    case Kind::goto_end:
    case Kind::calib:
    case Kind::sweep:
        if (!parse_direction(args[0], &c->a))
            return cli::usage_error(kTool, "%s: '%s': not upper, lower, +1 or -1", name, args[0].c_str());
        break;
    default: break;
    }
    return cli::kExitOk;
}

int parse_commands(int argc, char **argv, Options *o) {
    std::vector<std::string> toks;
    for (int i = optind; i <= argc; ++i) {
        if (i < argc && strcmp(argv[i], ",") != 0) {
            toks.emplace_back(argv[i]);
            continue;
        }
        Command c;
        int rc = parse_command(toks, &c);
        if (rc)
            return rc;
        o->cmds.push_back(c);
        toks.clear();
    }
    return cli::kExitOk;
}

// Returns -1 to go on, or the exit status (help, version, usage errors).
int parse(int argc, char **argv, Options *o) {
    static const option kLong[] = {
        {"dev", required_argument, nullptr, 'd'},   {"sim", no_argument, nullptr, 's'},
        {"sim-params", required_argument, nullptr, 'P'}, {"vcd", required_argument, nullptr, 'o'},
        {"verbose", no_argument, nullptr, 'v'},    {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},    {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // our own one-line messages
    optind = 1;
    int ch;
    // '+': the options end at the first command, whose own options follow it.
    while ((ch = getopt_long(argc, argv, "+:d:sP:o:vhV", kLong, nullptr)) != -1) {
        switch (ch) {
        case 'd': o->devname = optarg; break;
        case 's': o->sim = kSimParams; break;
        case 'P': o->sim = optarg; break;
        case 'o': o->vcd = optarg; break;
        case 'v': o->verbose = true; break;
        case 'h': print_help(); return cli::kExitOk;
        case 'V': return cli::version(kTool);
        case ':': return cli::usage_error(kTool, "'%s' needs a value", argv[optind - 1]);
        default: return cli::usage_error(kTool, "'%s': unknown option", argv[optind - 1]);
        }
    }
    if (o->devname.rfind("/dev/", 0) == 0)
        o->devname = o->devname.substr(strlen("/dev/"));
    if (o->devname != MOTOR_DEV_X && o->devname != MOTOR_DEV_Y)
        return cli::usage_error(kTool, "--dev: '%s': not %s or %s", o->devname.c_str(), MOTOR_DEV_X, MOTOR_DEV_Y);
    if (o->vcd && !o->sim)
        return cli::usage_error(kTool, "--vcd: traces come from the simulator: add --sim");
    if (o->verbose && !o->sim)
        return cli::usage_error(kTool, "--verbose: the kernel log of a device is dmesg's: add --sim");
    if (optind == argc)
        return cli::usage_error(kTool, "a command is missing");
    int rc = parse_commands(argc, argv, o);
    return rc ? rc : -1;
}

struct Device {
    const char *name = nullptr;  // x-motor or y-motor
    int fd = -1;
    file *sim = nullptr;

    // What a process sees: 0 or -errno.
    int ioctl_(unsigned cmd, void *arg) {
        if (sim) {
            long r = host_ioctl(sim, cmd, arg);
            return r == -kENOIOCTLCMD ? -ENOTTY : static_cast<int>(r);
        }
        return ::ioctl(fd, cmd, arg) < 0 ? -errno : 0;
    }
};

// "gimbalctl: what: text (errno)", and what to do about it when known.
int fail(const char *what, int err, const std::string &hint = "") {
    fprintf(stderr, "%s: %s: %s (%d)%s%s\n", kTool, what, strerror(-err), err, hint.empty() ? "" : ": ",
            hint.c_str());
    return cli::kExitFailed;
}

double to_deg(const motor_info &in, int steps) {
    if (!in.max_steps)
        return in.step0_angle;
    double d = static_cast<double>(steps) * in.angle_range / in.max_steps;
    return in.step0_angle + (in.forward_direction == 1 ? d : -d);
}

std::string steps_range(const motor_info &in, int lo, int hi) {
    char buf[96];
    snprintf(buf, sizeof buf, "%d..%d steps (%.1f..%.1f deg)", lo, hi, to_deg(in, lo), to_deg(in, hi));
    return buf;
}

// The range an absolute target the device refused had to lie in. The soft
// limits cannot be read back, so the user range is given as their bound.
std::string range_hint(const char *devname, const motor_info &in, const Command &c, StepsField steps) {
    std::string what = "move --abs " + c.target.text;
    if (c.target.degrees)
        what += " (" + std::to_string(steps) + " steps)";
    std::string phy = steps_range(in, in.phy_min_steps, in.phy_max_steps);
    if (c.flags & MOTOR_ACT_F_PHY)
        return what + ": " + devname + "'s mechanical range is " + phy;
    return what + ": " + devname + "'s user range is " + steps_range(in, 0, in.max_steps) +
           ", narrowed by soft limits where set; --phy: " + phy;
}

// The simulated kernel's log from line `from` on, as the command's output.
void print_sim_log(int from) {
    char line[512];
    for (int i = from; host_log_line(i, line, sizeof line) != -2; ++i)
        printf("%s\n", line);
}

// Degrees are relative to position 0 for --abs and to here for --rel; the
// result must fit the record like any step count.
int resolve_target(const motor_info &in, const Command &c, StepsField *steps) {
    const char *opt = c.abs ? "--abs" : "--rel";
    double v = c.target.value;
    if (c.target.degrees) {
        if (!in.angle_range || !in.max_steps)
            return cli::usage_error(kTool, "%s: '%s': this axis has no angle range", opt, c.target.text.c_str());
        double rel = c.abs ? v - in.step0_angle : v;
        if (in.forward_direction != 1)
            rel = -rel;
        v = trunc(rel * in.max_steps / in.angle_range);
        if (v < kStepsMin || v > kStepsMax)
            return cli::usage_error(kTool, "%s: '%s' is %.0f steps, out of %ld..%ld", opt, c.target.text.c_str(), v,
                                    kStepsMin, kStepsMax);
    }
    *steps = static_cast<StepsField>(v);
    return cli::kExitOk;
}

// Fills the action record of a motion command (all checked already).
int build_action(const motor_info &in, const Command &c, motor_action *a) {
    *a = motor_action{};
    a->flags = c.flags;
    a->speed = static_cast<SpeedField>(c.speed < 0 ? in.max_speed : c.speed);
    switch (c.def->kind) {
    case Kind::stop: a->type = MOTOR_ACT_STOP; break;
    case Kind::goto_end: a->type = MOTOR_ACT_GOTO_END; break;
    case Kind::calib: a->type = MOTOR_ACT_CALIB; break;
    case Kind::sweep: a->type = MOTOR_ACT_CALIB_SWEEP; break;
    case Kind::move: a->type = c.abs ? MOTOR_ACT_ABS_MOVE : MOTOR_ACT_REL_MOVE; break;
    default: return cli::kExitUsage;
    }
    if (c.def->kind == Kind::move)
        return resolve_target(in, c, &a->steps_pos);
    a->steps_pos = static_cast<StepsField>(c.a);
    return cli::kExitOk;
}

struct Prepared {
    const Command *cmd;
    motor_action action;
};

int run(Device &dev, const motor_info &in, const Prepared &p) {
    const Command &c = *p.cmd;
    const char *name = c.def->name;
    int r;
    switch (c.def->kind) {
    case Kind::info:
        printf("range %d deg (position 0 = %d deg, steps %s with the angle)\n", in.angle_range, in.step0_angle,
               in.forward_direction == 1 ? "grow" : "fall");
        printf("user steps 0..%d, mechanical %d..%d (%.1f..%.1f deg), max speed %.1f deg/s\n", in.max_steps,
               in.phy_min_steps, in.phy_max_steps, to_deg(in, in.phy_min_steps), to_deg(in, in.phy_max_steps),
               in.max_speed / 10.0);
        return cli::kExitOk;
    case Kind::status: {
        motor_status st{};
        r = dev.ioctl_(MOTOR_IOC_GET_STATUS, &st);
        if (r)
            return fail("MOTOR_IOC_GET_STATUS", r);
        printf("steps %d (%.1f deg) speed %.1f deg/s rotating %d calibrating %d direction %+d\n", st.steps,
               to_deg(in, st.steps), st.speed / 10.0, st.is_rotating, st.is_calibrating, st.direction);
        return cli::kExitOk;
    }
    case Kind::dump:
        // The simulator's log holds only what this run did: the dump's lines
        // are then all of it.
        if (dev.sim)
            host_log_clear();
        r = dev.ioctl_(MOTOR_IOC_DUMP, nullptr);
        if (r)
            return fail("MOTOR_IOC_DUMP", r);
        if (dev.sim)
            print_sim_log(0);
        else
            printf("dump written to the kernel log (dmesg)\n");
        return cli::kExitOk;
    case Kind::limit: {
        motor_limit lim{};
        lim.limit_min = static_cast<LimitField>(c.a);
        lim.limit_max = static_cast<LimitField>(c.b);
        r = dev.ioctl_(MOTOR_IOC_SET_LIMIT, &lim);
        return r ? fail("MOTOR_IOC_SET_LIMIT", r) : cli::kExitOk;
    }
    default: break;
    }
    motor_action a = p.action;
    // The simulator's clock runs as fast as the processor allows, so a move
    // that is not waited for could end before its report if this thread were
    // preempted in between. The clock stands still from the request to the
    // report, as the device's motor does over the microseconds of two
    // ioctls. Not for a stop, which waits for the motion to end.
    const bool hold = dev.sim && c.def->kind != Kind::stop && !(a.flags & MOTOR_ACT_F_WAIT);
    if (hold)
        host_time_hold();
    r = dev.ioctl_(MOTOR_IOC_ACTION, &a);
    motor_status st{};
    const int sr = r ? r : dev.ioctl_(MOTOR_IOC_GET_STATUS, &st);
    if (hold)
        host_time_release();
    if (r == -EINVAL && c.def->kind == Kind::move && c.abs)
        return fail("MOTOR_IOC_ACTION", r, range_hint(dev.name, in, c, a.steps_pos));
    if (r)
        return fail("MOTOR_IOC_ACTION", r);
    if (sr == 0)
        printf("%s: steps %d (%.1f deg)%s\n", name, st.steps, to_deg(in, st.steps),
               st.is_rotating || st.is_calibrating ? ", moving" : "");
    return cli::kExitOk;
}

int sim_param_index(const std::string &name) {
    for (int i = 0; i < host_param_count(); ++i)
        if (name == host_param_name(i))
            return i;
    return -1;
}

const char *type_text(const char *type) {
    if (!strcmp(type, "ushort"))
        return "a ushort (0..65535)";
    if (!strcmp(type, "short"))
        return "a short (-32768..32767)";
    return "an int (-2147483648..2147483647)";
}

// Each NAME=value parsed as the module's loader parses it, so that a
// mistake is named with its parameter instead of by the loader's errno.
int check_sim_params(const char *params) {
    std::string all = params;
    size_t pos = 0;
    while ((pos = all.find_first_not_of(" \t\n", pos)) != std::string::npos) {
        size_t end = all.find_first_of(" \t\n", pos);
        std::string tok = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = tok.find('=');
        std::string name = tok.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : tok.substr(eq + 1);
        int i = sim_param_index(name);
        if (i < 0)
            return cli::usage_error(kTool, "--sim-params: '%s' is not a parameter of the module", name.c_str());
        if (host_param_write(name.c_str(), value.c_str()) != 0)
            return cli::usage_error(kTool, "--sim-params: %s: '%s' is not %s", tok.c_str(), value.c_str(),
                                    type_text(host_param_type(i)));
        pos = end;
    }
    return cli::kExitOk;
}

// "CONFIG_X_MOTOR_SUFFIX=value" as the module holds it.
std::string sim_param(int axis, const char *suffix) {
    std::string name = std::string("CONFIG_") + (axis ? "Y" : "X") + "_MOTOR_" + suffix;
    char value[256];
    if (host_param_read(name.c_str(), value, sizeof value) != 0)
        value[0] = 0;
    return name + "=" + value;
}

// The module's error lines that refuse a load or an axis, and the
// parameters of the axis each is about.
struct Refusal {
    const char *text;
    const char *suffixes[4];
};
const Refusal kRefusals[] = {
    {"motor model ", {"MODEL"}},
    {"motor angle error", {"START_ANGLE", "END_ANGLE", "PHY_START_ANGLE", "PHY_END_ANGLE"}},
    {"invalid motor gpio", {"GPIO_A", "GPIO_B", "GPIO_C", "GPIO_D"}},
    {"failed to request motor gpios", {"GPIO_A", "GPIO_B", "GPIO_C", "GPIO_D"}},
};

// The first error line of the simulated kernel's log that concerns `axis`
// (any axis when -1), and the axis it names.
bool sim_error_line(int axis, std::string *text, int *named) {
    char line[512];
    for (int i = 0, level; (level = host_log_line(i, line, sizeof line)) != -2; ++i) {
        if (level != 3)
            continue;
        int ax = -1;
        for (int k = 0; k < 2 && ax < 0; ++k) {
            std::string n = std::string("motor ") + char('0' + k) + " ";
            if (strstr(line, n.c_str()) || strstr(line, k ? MOTOR_DEV_Y : MOTOR_DEV_X))
                ax = k;
        }
        // The axis of a model or angle refusal is in the line after it.
        char next[512];
        int a;
        if (ax < 0 && host_log_line(i + 1, next, sizeof next) == 3 && sscanf(next, "motor %d init failed", &a) == 1)
            ax = a;
        if (axis >= 0 && ax != axis)
            continue;
        *text = line;
        *named = ax;
        return true;
    }
    return false;
}

// A load the module refused: the parameters it refused and why.
int sim_load_refused(int err) {
    std::string line;
    int axis;
    if (!sim_error_line(-1, &line, &axis))
        return fail("loading the simulated module", err);
    std::string params;
    for (auto &r : kRefusals) {
        if (axis < 0 || line.find(r.text) == std::string::npos)
            continue;
        for (const char *suffix : r.suffixes)
            if (suffix)
                params += (params.empty() ? "" : " ") + sim_param(axis, suffix);
        break;
    }
    if (params.empty())
        params = "the parameters";
    return cli::usage_error(kTool, "--sim-params: %s refused: %s", params.c_str(), line.c_str());
}

// The module loaded without the axis asked for: why.
int sim_axis_missing(const std::string &devname, int err) {
    int axis = devname == MOTOR_DEV_Y;
    std::string support = sim_param(axis, "SUPPORT");
    std::string line;
    int named;
    if (support.compare(support.size() - 2, 2, "=0") == 0)
        line = support;
    else if (!sim_error_line(axis, &line, &named) && !sim_error_line(-1, &line, &named))
        return fail(devname.c_str(), err);
    return cli::usage_error(kTool, "--sim-params: %s left out: %s", devname.c_str(), line.c_str());
}

int open_device(const Options &o, Device *dev) {
    dev->name = o.devname.c_str();
    if (o.sim) {
        if (int rc = check_sim_params(o.sim))
            return rc;
        host_log_echo(o.verbose ? 2 : 0);
        host_msleep_scale(kSimSleepUsPerMs);
        if (o.vcd)
            host_gpio_trace(1);
        host_log_clear();
        int r = host_module_load(o.sim);
        if (r)
            return sim_load_refused(r);
        r = host_open(o.devname.c_str(), O_RDONLY, &dev->sim);
        if (r == -ENOENT)
            return sim_axis_missing(o.devname, r);
        return r ? fail(o.devname.c_str(), r) : cli::kExitOk;
    }
    std::string path = "/dev/" + o.devname;
    dev->fd = open(path.c_str(), O_RDONLY);
    if (dev->fd >= 0)
        return cli::kExitOk;
    int err = errno;
    // No node, or a node with no driver behind it.
    if (err == ENOENT || err == ENODEV || err == ENXIO)
        return fail(path.c_str(), -err, "load the gimbal module (insmod gimbal.ko and its parameters), or try --sim");
    return fail(path.c_str(), -err);
}

// The trace is written once the axis has come to rest and its file is
// closed (which drives the coils low), while the module still holds its
// parameters. Returns 0 or an error of the trace file.
int close_device(const Options &o, Device *dev, FILE *vcd) {
    int r = 0;
    if (o.sim) {
        if (dev->sim) {
            host_wait_idle(kSimIdleMs);
            host_close(dev->sim);
        }
        if (vcd)
            r = vcd_write_trace(vcd, kTool, TOOL_VERSION);
        host_module_unload();
    } else if (dev->fd >= 0) {
        close(dev->fd);
    }
    return r;
}

int run_all(const Options &o, Device &dev) {
    motor_info in{};
    int r = dev.ioctl_(MOTOR_IOC_GET_INFO, &in);
    if (r)
        return fail("MOTOR_IOC_GET_INFO", r);
    // Every target resolved before the first command acts.
    std::vector<Prepared> plan;
    for (auto &c : o.cmds) {
        Prepared p{&c, {}};
        if (c.def->motion && (r = build_action(in, c, &p.action)) != 0)
            return r;
        plan.push_back(p);
    }
    for (auto &p : plan)
        if ((r = run(dev, in, p)) != 0)
            return r;
    return cli::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    int rc = parse(argc, argv, &o);
    if (rc >= 0)
        return rc;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    FILE *vcd = nullptr;
    if (o.vcd && !(vcd = fopen(o.vcd, "w")))
        return fail(o.vcd, -errno);

    Device dev;
    rc = open_device(o, &dev);
    if (rc == 0)
        rc = run_all(o, dev);
    int r = close_device(o, &dev, vcd);
    if (vcd && fclose(vcd) != 0 && r == 0)
        r = -errno;
    if (r && rc == 0)
        rc = fail(o.vcd, r);
    return rc;
}

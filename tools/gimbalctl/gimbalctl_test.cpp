// gimbalctl as a user meets it: help, version, usage errors that name the
// argument, ranges, nothing moving when any part of the line is wrong, and
// the --vcd trace read back and held against the speed ramp.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gimbal_host.h"
#include "probe.h"
#include "run_tool.h"
#include "tool_expect.h"

namespace {

using testsupport::run_tool;
using testsupport::ToolRun;

std::string gimbalctl() { return testsupport::tool_path("gimbalctl", GIMBALCTL_PATH); }

// The process id in the name keeps test processes running side by side apart. Within one process
// the same name gives the same path again, so a test that uses it repeatedly has to remove the
// file between runs. An empty TMPDIR counts as unset and falls back to /tmp.
std::string temp_path(const char *name) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/gimbalctl_test." + std::to_string(getpid()) + "." + name;
}

// Splits at runs of white space and knows no quoting, so an argument that itself holds a space
// cannot be written this way. An empty line gives an empty vector, which is how the table below
// runs the tool with no arguments.
std::vector<std::string> split(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// ---------------------------------------------------------------- manners

struct CliCase {
    // Cut by split(), so a command separator has to stand as a lone ',' with spaces around it.
    const char *args;
    int status;
    const char *out;  // regex searched in stdout ("" : nothing printed)
    // Being a regex, literal parentheses, dots and plus signs need escaping where they must match
    // exactly.
    const char *err;  // regex the single stderr line matches ("" : stderr empty)
};

// Degree targets are cut toward zero: 400deg on x-motor is 400 * 11946 / 350 = 13652.57, so 13652
// steps. That fits the record, so the device refuses it with status 1, while 1e9deg does not fit
// and the tool itself refuses it with status 2. In the row with "limit 10 20", 30 steps lies
// inside the user range 0..1024 and fails only because of the soft limit set just before. The
// plain "info" row expects a machine that has no /dev/x-motor node.
const CliCase kCli[] = {
    {"--help", 0, "^usage: gimbalctl [\\s\\S]*--dev NAME[\\s\\S]*--vcd FILE[\\s\\S]*--speed N", ""},
    {"-h", 0, "^usage: gimbalctl ", ""},
    {"--version", 0, "^gimbalctl [0-9]+\\.[0-9]+\\.[0-9]+\n$", ""},
    {"-V", 0, "^gimbalctl [0-9]+\\.[0-9]+\\.[0-9]+\n$", ""},
    // Help is there with no device and no --sim, wherever it is asked.
    {"--dev y-motor --help", 0, "^usage: ", ""},
    {"", 2, "", "a command is missing"},
    {"--frobnicate info", 2, "", "'--frobnicate': unknown option"},
    {"--dev", 2, "", "'--dev' needs a value"},
    {"--dev z-motor info", 2, "", "--dev: 'z-motor': not x-motor or y-motor"},
    {"--sim-params NOPE=1 info", 2, "", "--sim-params: 'NOPE' is not a parameter of the module"},
    {"--vcd f.vcd info", 2, "", "--vcd: .*--sim"},
    {"--sim frobnicate", 2, "", "'frobnicate': unknown command"},
    {"--sim info , , status", 2, "", "',': a command is missing"},
    {"--sim move --rel", 2, "", "move: '--rel' needs a value"},
    {"--sim move", 2, "", "move: '--abs N' or '--rel N' is missing"},
    {"--sim move --rel 1 --abs 2", 2, "", "--abs: move takes one of --abs and --rel, once"},
    {"--sim move --rel 5 --bogus", 2, "", "move: '--bogus': unknown option"},
    {"--sim info --wait", 2, "", "info: '--wait': unknown option"},
    {"--sim goto-end upper --abs 3", 2, "", "goto-end: '--abs': unknown option"},
    {"--sim limit 1", 2, "", "limit: '': takes 2 arguments"},
    {"--sim status now", 2, "", "status: 'now': takes 0 arguments"},
    // Ranges are those of the record fields the numbers go into.
    {"--sim move --rel 40000", 2, "", "--rel: '40000' is not a step count in -32768..32767"},
    {"--sim move --abs -32769", 2, "", "--abs: '-32769' is not a step count in -32768..32767"},
    {"--sim move --rel 12x", 2, "", "--rel: '12x' is not a step count"},
    {"--sim move --rel 1e9deg", 2, "", "--rel: '1e9deg' is [0-9]+ steps, out of -32768..32767"},
    {"--sim move --rel fardeg", 2, "", "--rel: 'fardeg' is not a number of degrees"},
    {"--sim move --rel 5 --speed 65536", 2, "", "--speed: '65536' is not a number in 0..65535"},
    {"--sim move --rel 5 --speed -1", 2, "", "--speed: '-1' is not a number in 0..65535"},
    {"--sim limit 0 32768", 2, "", "limit MAX: '32768' is not a number in -32768..32767"},
    {"--sim calib 255", 2, "", "calib: '255': not upper, lower, \\+1 or -1"},
    {"--sim goto-end sideways", 2, "", "goto-end: 'sideways': not upper, lower"},
    // Long and short forms of the same options.
    {"-s -d y-motor move -r 30deg -w", 0, "move: steps 341 \\(30.0 deg\\)", ""},
    {"--sim --dev=y-motor move --rel=30deg --wait", 0, "move: steps 341 \\(30.0 deg\\)", ""},
    {"--sim move -r 100 -S 300 -w , status", 0, "speed 30.0 deg/s", ""},
    // Errors of the device: status 1 with its text.
    {"--sim limit 200 100", 1, "", "MOTOR_IOC_SET_LIMIT: Invalid argument \\(-22\\)"},
    // Errors that say what to do.
    {"--sim move 100", 2, "", "move: '100': give --abs 100 \\(to position 100\\) or --rel 100 \\(by 100\\)"},
    {"info", 1, "", "^gimbalctl: /dev/x-motor: No such file or directory \\(-2\\): load the gimbal module "
                    "\\(insmod gimbal.ko and its parameters\\), or try --sim\n$"},
    {"--sim move --abs 12000", 1, "",
     "MOTOR_IOC_ACTION: Invalid argument \\(-22\\): move --abs 12000: x-motor's user range is "
     "0\\.\\.11946 steps \\(0\\.0\\.\\.350\\.0 deg\\), narrowed by soft limits where set; "
     "--phy: -170\\.\\.12117 steps \\(-5\\.0\\.\\.355\\.0 deg\\)"},
    {"--sim move --abs 400deg", 1, "", "move --abs 400deg \\(13652 steps\\): x-motor's user range is 0\\.\\.11946"},
    {"--sim move --abs 13000 --phy", 1, "",
     "move --abs 13000: x-motor's mechanical range is -170\\.\\.12117 steps \\(-5\\.0\\.\\.355\\.0 deg\\)\\n$"},
    {"--sim --dev y-motor limit 10 20 , move --abs 30", 1, "", "y-motor's user range is 0\\.\\.1024 steps"},
    {"--sim-params CONFIG_X_MOTOR_MAX_SPEED=70000 info", 2, "",
     "--sim-params: CONFIG_X_MOTOR_MAX_SPEED=70000: '70000' is not a ushort \\(0\\.\\.65535\\)"},
    {"--sim-params CONFIG_X_MOTOR_START_ANGLE=abc info", 2, "",
     "--sim-params: CONFIG_X_MOTOR_START_ANGLE=abc: 'abc' is not a short \\(-32768\\.\\.32767\\)"},
    {"--sim-params CONFIG_Y_MOTOR_SUPPORT= info", 2, "", "CONFIG_Y_MOTOR_SUPPORT=: '' is not an int"},
};

TEST(GimbalctlCli, HelpVersionUsageAndRanges) {
    for (const CliCase &c : kCli) {
        // Names the command line in a failure message, since the rows share the same assertions.
        SCOPED_TRACE(c.args);
        ToolRun r = run_tool(gimbalctl(), split(c.args));
        testsupport::expect_tool_result(r, "gimbalctl", c.status, c.out, c.err);
        // Rows with a degree target are left out because such a target may be refused only once
        // the device is open and its geometry known, as with 1e9deg, and not while parsing.
        if (!*c.out && c.status == 2 && std::string(c.args).find("deg") == std::string::npos) {
            EXPECT_EQ(r.out, "") << "a usage error found while parsing loads nothing";
        }
    }
}

// The module's own refusals of a load, with the parameters they concern.
TEST(GimbalctlCli, SimParamsTheModuleRefusesAreNamed) {
    // Each override is appended to the example parameters, so it comes after the value the example
    // may give for the same name and is the one expected to count. The refusal text lists the
    // parameters as the module then holds them: with PHY_END_ANGLE=349 the mechanical end lies
    // below the user end of 350, and the message names the four angles together.
    const struct {
        const char *over;
        const char *err;
    } kCases[] = {
        {"CONFIG_X_MOTOR_MODEL=24byj48_64",
         "--sim-params: CONFIG_X_MOTOR_MODEL=24byj48_64 refused: motor model 24byj48_64 match failed "},
        {"CONFIG_X_MOTOR_PHY_END_ANGLE=349",
         "--sim-params: CONFIG_X_MOTOR_START_ANGLE=0 CONFIG_X_MOTOR_END_ANGLE=350 "
         "CONFIG_X_MOTOR_PHY_START_ANGLE=-5 CONFIG_X_MOTOR_PHY_END_ANGLE=349 refused: motor angle error: "
         "phy start:-5 phy end:349 usr start:0 usr end:350 "},
        {"CONFIG_X_MOTOR_GPIO_C=512",
         "--sim-params: CONFIG_X_MOTOR_GPIO_A=10 CONFIG_X_MOTOR_GPIO_B=11 CONFIG_X_MOTOR_GPIO_C=512 "
         "CONFIG_X_MOTOR_GPIO_D=13 refused: invalid motor gpio 512: line x_C of x-motor "},
        // Loaded, but without the axis asked for.
        {"CONFIG_X_MOTOR_CONSTRUCT_SLAVE_TEETH=0",
         "--sim-params: x-motor left out: motor 0 gear teeth invalid: master:12 slave:0 "},
        {"CONFIG_X_MOTOR_SUPPORT=0", "--sim-params: x-motor left out: CONFIG_X_MOTOR_SUPPORT=0 "},
    };
    for (auto &c : kCases) {
        SCOPED_TRACE(c.over);
        std::string params = std::string(host_example_params()) + " " + c.over;
        // The parameter text holds spaces and must reach the tool as one argument, so the vector
        // is written out here instead of going through split().
        ToolRun r = run_tool(gimbalctl(), {"--sim-params", params, "info"});
        testsupport::expect_tool_result(r, "gimbalctl", 2, "", c.err);
        EXPECT_EQ(r.out, "");
    }
}

// The simulated kernel's log is not the tool's output: it goes to standard
// error, and only when asked for.
TEST(GimbalctlCli, SimKernelLogOnlyWithVerboseOnStderr) {
    // The 2.9 degrees follow from the geometry of x-motor: 100 * 350 / 11946 = 2.93. The wait
    // makes the report show the final position; without it the line would show the start of the
    // motion and end in ", moving".
    ToolRun quiet = run_tool(gimbalctl(), {"--sim", "move", "--rel", "100", "--wait"});
    testsupport::expect_tool_result(quiet, "gimbalctl", 0, "^move: steps 100 \\(2\\.9 deg\\)\n$", "");

    // 20000 fits the 16-bit step field, so parsing accepts it, but it lies beyond the 11946 steps
    // of the axis. The refusal therefore comes from the module, which leaves a log line as well as
    // the tool's own error.
    ToolRun verbose = run_tool(gimbalctl(), {"--sim", "--verbose", "move", "--abs", "20000"});
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.out, "");
    EXPECT_NE(verbose.err.find("  [kernel] Registered character driver x-motor\n"), std::string::npos)
        << verbose.err;
    EXPECT_NE(verbose.err.find("  [kernel] abs mv steps_pos:20000 invalid\n"), std::string::npos) << verbose.err;
    // The leading newline checks that the tool's message starts a line of its own after the echoed
    // log lines.
    EXPECT_NE(verbose.err.find("\ngimbalctl: MOTOR_IOC_ACTION: Invalid argument (-22): move --abs 20000: "),
              std::string::npos)
        << verbose.err;

    // The dump is the command's answer: its lines are printed.
    ToolRun dump = run_tool(gimbalctl(), {"-s", "dump"});
    // The pattern can be anchored at the start because the tool clears the simulated log just
    // before it asks for the dump, so lines logged while loading do not appear.
    testsupport::expect_tool_result(dump, "gimbalctl", 0, "^name:x-motor, steps:0 [^\n]*\n[\\s\\S]*-{43}\n$", "");
}

// ------------------------------------------------------------- VCD reader

struct Vcd {
    std::string timescale;
    std::vector<std::string> names;  // by wire
    std::vector<int> initial;        // from $dumpvars
    struct Change {
        // In units of the file's timescale; the ramp test checks that this is 1ns before it
        // compares periods.
        int64_t t;
        int wire, value;
    };
    std::vector<Change> changes;
    int64_t end = 0;  // the last timestamp

    // Gives the index used in names, initial and Change::wire, or -1 for a name that was not
    // declared.
    int wire(const std::string &name) const {
        auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : int(it - names.begin());
    }
};

// A reader of what a value change dump of 1-bit wires may hold; a
// malformed line fails the test.
Vcd read_vcd(const std::string &path) {
    // Reads line by line and decides by the first word. Identifier codes are mapped to wire
    // numbers in order of declaration, so names, initial and the changes share one index.
    // Expectations here do not stop the reading: a bad line is reported and skipped where its
    // fields could not be used, and the caller still gets the rest.
    Vcd v;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::map<std::string, int> ids;
    std::string line;
    bool in_dumpvars = false, defs_done = false;
    // Starting below zero lets the first "#0" pass the order check, and makes a $dumpvars that
    // comes before any timestamp fail.
    int64_t now = -1;
    while (std::getline(in, line)) {
        auto w = split(line);
        if (w.empty())
            continue;
        if (w[0] == "$timescale") {
            EXPECT_EQ(w.size(), 3u) << line;
            v.timescale = w.size() > 1 ? w[1] : "";
        } else if (w[0] == "$var") {
            EXPECT_EQ(w.size(), 6u) << line;
            // The fields up to w[4] are used below, so a declaration of another length must not
            // get that far.
            if (w.size() != 6)
                continue;
            EXPECT_EQ(w[1], "wire");
            EXPECT_EQ(w[2], "1");
            EXPECT_EQ(w[5], "$end");
            ids[w[3]] = int(v.names.size());
            v.names.push_back(w[4]);
            // Stays -1 if $dumpvars gives the wire no value, which the comparison with zeros in
            // the ramp test then catches.
            v.initial.push_back(-1);
        } else if (w[0] == "$enddefinitions") {
            defs_done = true;
        } else if (w[0] == "$dumpvars") {
            EXPECT_EQ(now, 0) << "the initial values stand at #0";
            in_dumpvars = true;
        } else if (w[0] == "$end") {
            // Reached only by an $end that opens its line, which closes the $dumpvars block. The
            // $end that finishes a one-line declaration is never a first word.
            in_dumpvars = false;
        } else if (w[0][0] == '$') {
            continue;  // $version, $scope, $upscope, $date, $comment
        } else if (w[0][0] == '#') {
            EXPECT_TRUE(defs_done);
            int64_t t = std::stoll(w[0].substr(1));
            // Equal timestamps are accepted; only a step back in time fails.
            EXPECT_GE(t, now) << "time runs forward";
            now = v.end = t;
        } else {
            // Value and identifier form one word: "1!" sets the wire with the code "!" to 1.
            auto it = ids.find(w[0].substr(1));
            bool bit = w[0][0] == '0' || w[0][0] == '1';
            EXPECT_TRUE(bit && it != ids.end()) << "a 1-bit change of a declared wire: " << line;
            if (!bit || it == ids.end())
                continue;
            int value = w[0][0] - '0';
            // Values inside $dumpvars describe the state at the start and are kept apart, so that
            // an empty changes list means that no line ever switched.
            if (in_dumpvars)
                v.initial[size_t(it->second)] = value;
            else
                v.changes.push_back({now, it->second, value});
        }
    }
    return v;
}

// The state of the four lines of one axis from time t until the next Pattern.
struct Pattern {
    int64_t t;
    unsigned bits;  // A = bit 3
};

// The coil pattern of one axis after every instant at which it changed.
std::vector<Pattern> patterns(const Vcd &v, char axis) {
    int wires[4];
    unsigned bits = 0;
    for (int l = 0; l < 4; ++l) {
        wires[l] = v.wire(std::string(1, axis) + "_" + char('a' + l));
        EXPECT_GE(wires[l], 0);
        // Later changes touch single bits, so the pattern has to start from the dumped state. A
        // wire that was not found has index -1 and is kept from indexing the vector.
        if (wires[l] >= 0 && v.initial[size_t(wires[l])] == 1)
            bits |= 1u << (3 - l);
    }
    std::vector<Pattern> out;
    // The inner loop does the advancing, and takes at least one change each time. Changes with the
    // same timestamp are folded into one pattern: a first step from released coils to 0xc raises A
    // and B together, and would otherwise count as two patterns.
    for (size_t i = 0; i < v.changes.size();) {
        int64_t t = v.changes[i].t;
        bool touched = false;
        for (; i < v.changes.size() && v.changes[i].t == t; ++i)
            for (int l = 0; l < 4; ++l)
                if (v.changes[i].wire == wires[l]) {
                    unsigned bit = 1u << (3 - l);
                    bits = v.changes[i].value ? bits | bit : bits & ~bit;
                    touched = true;
                }
        // An instant at which only the other axis switched adds no pattern.
        if (touched)
            out.push_back({t, bits});
    }
    return out;
}

// ------------------------------------------------------------- the model

// The half-step sequence, rows as A..D bits, and the ramp of percentages of
// the model's response frequency, as the motor's model defines them.
constexpr unsigned kRow[8] = {0x8, 0xc, 0x4, 0x6, 0x2, 0x3, 0x1, 0x9};
// An entry becomes a frequency as entry * kResponseHz / 100, so the first, 10, is 100 Hz and the
// last, 99, is 990 Hz.
constexpr int kRamp[] = {10, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 14, 14,
                         14, 15, 15, 16, 16, 17, 18, 19, 19, 20, 21, 22, 23, 24, 25, 26, 28, 29, 31, 32,
                         34, 36, 38, 40, 42, 44, 46, 48, 50, 53, 56, 59, 62, 65, 67, 69, 71, 73, 75, 77,
                         79, 81, 83, 85, 86, 87, 88, 89, 90, 90, 91, 92, 93, 93, 94, 94, 95, 95, 96, 96,
                         96, 97, 97, 97, 98, 98, 98, 98, 99, 99, 99, 99, 99, 99};
constexpr int kRampLen = int(sizeof kRamp / sizeof kRamp[0]);
static_assert(kRampLen == 94, "the ramp has 94 entries");
constexpr int kResponseHz = 1000;  // the 24BYJ48_64 row of the model table
constexpr int64_t kNsPerS = 1000000000;

// The step frequency in force after each step of an n-step move from rest:
// climb one ramp entry per step until the target frequency or half the
// move, cruise, and descend over as many entries, ending at the first.
std::vector<int> ramp_after_steps(int n, int step_freq) {
    enum { acc, keep, dec } state = acc;
    // The climb gets at most half the move, so that as many steps are left to descend, and never
    // leaves the table: 60 steps give 30, 1000 steps give 93, the last index.
    int idx = 0, acc_steps = std::min(n / 2, kRampLen - 1), left = n, freq = 0;
    std::vector<int> out;
    for (int k = 0; k < n; ++k) {
        --left;
        if (state == acc) {
            freq = kRamp[idx] * kResponseHz / 100;
            // On reaching the target the index stays put and becomes the length of the descent.
            // With a target of 500 Hz the entry 50 at index 48 ends the climb, and the descent
            // then runs through entries 47 to 0 in 48 steps.
            if (freq >= step_freq) {
                freq = step_freq;
                acc_steps = idx;
            } else if (idx + 1 < kRampLen) {
                ++idx;
            }
            // Checked after the index has moved on. For 60 steps the index is 30 after step 30,
            // with 30 steps left, so there is no cruise: step 31 falls back to entry 29 and step
            // 60 ends on entry 0.
            if (idx >= acc_steps)
                state = left > acc_steps ? keep : dec;
        } else if (state == keep) {
            // The step that notices this still keeps the cruise frequency; the descent shows from
            // the next step on. In a 1000-step move with 93 climbing steps that is step 907, with
            // 93 left.
            if (left <= acc_steps)
                state = dec;
        } else {
            // The index is lowered before it is read, because the climb left it one past the last
            // entry used, or on the entry that the target frequency replaced.
            if (idx > 0)
                --idx;
            freq = kRamp[idx] * kResponseHz / 100;
        }
        out.push_back(freq);
    }
    return out;
}

// The step frequency the module derives from a speed on axis 0.
int step_freq_of(const std::string &params, int speed) {
    // Loads the module into the test process itself, with the parameters the tool was given, so
    // that the expected frequency comes from the same conversion. It is unloaded again because the
    // next case loads it with its own parameters.
    EXPECT_EQ(host_module_load(params.c_str()), 0);
    int f = probe_speed_to_freq(0, speed);
    host_module_unload();
    return f;
}

struct TraceCase {
    const char *what;
    // Appended directly to the example parameters, so a non-empty text has to begin with a space.
    const char *extra_params;
    // Steps are signed and relative to the start; speed is in 0.1 deg/s as --speed takes it. Steps
    // must not be 0, since the test looks at the last step.
    int steps, speed;
    int dir;  // coil rows run forwards (+1) or backwards (-1)
    bool phy;  // below position 0 needs the mechanical range
};

const TraceCase kTraces[] = {
    {"full speed: climb to 990 Hz, cruise, descend", "", 1000, 600, 1, false},
    {"short: half the move climbs, half descends", "", 60, 600, 1, false},
    {"half speed: the climb stops at the target", "", 400, 300, 1, false},
    {"backwards: rows run the other way", "", -150, 600, -1, true},
    {"reversed wiring: the same move runs the rows backwards", " CONFIG_X_MOTOR_DIRECTION=-1", 300, 600, -1,
     false},
};

TEST(GimbalctlVcd, StepPeriodsFollowTheRamp) {
    for (const TraceCase &c : kTraces) {
        SCOPED_TRACE(c.what);
        std::string params = std::string(host_example_params()) + c.extra_params;
        std::string path = temp_path("trace.vcd");
        std::vector<std::string> args = {"--sim-params", params, "--vcd", path, "move", "--rel",
                                         std::to_string(c.steps), "--speed", std::to_string(c.speed), "--wait"};
        if (c.phy)
            args.push_back("--phy");
        ToolRun r = run_tool(gimbalctl(), args);
        // Without a finished run there may be no complete trace to read, so the case stops here.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Vcd v = read_vcd(path);
        unlink(path.c_str());
        EXPECT_EQ(v.timescale, "1ns");
        EXPECT_EQ(v.names,
                  (std::vector<std::string>{"x_a", "x_b", "x_c", "x_d", "y_a", "y_b", "y_c", "y_d"}));
        // The coils start released, so the first step shows up as a change from 0.
        EXPECT_EQ(v.initial, std::vector<int>(8, 0));
        EXPECT_TRUE(patterns(v, 'y').empty()) << "y is not fitted and never changes";

        auto all = patterns(v, 'x');
        std::vector<Pattern> steps;
        // Patterns with no line on are releases, not steps. With them removed, the number of
        // patterns must equal the number of steps in the move.
        for (auto &p : all)
            if (p.bits)
                steps.push_back(p);
        int n = std::abs(c.steps);
        // Has to be fatal: the loop below indexes steps up to n - 1.
        ASSERT_EQ(int(steps.size()), n);
        std::vector<int> freq = ramp_after_steps(n, step_freq_of(params, c.speed));
        int row = 0;
        for (int k = 0; k < n; ++k) {
            // Adding 8 keeps the remainder from going negative. From row 0 the first step forwards
            // lands on row 1 (0xc), and the first backwards on (0 - 1 + 8) % 8 = 7 (0x9).
            row = (row + c.dir + 8) % 8;
            ASSERT_EQ(steps[size_t(k)].bits, kRow[row]) << "step " << k + 1;
            if (k > 0) {
                // The gap before a step is set by the frequency in force after the step before it,
                // hence the index k - 1; the first step has no predecessor to measure from. At 100
                // Hz the gap is 10000000 ns, at 110 Hz 9090909 ns, cut by the integer division.
                // The comparison can be exact because the simulator runs on virtual time.
                ASSERT_EQ(steps[size_t(k)].t - steps[size_t(k) - 1].t, kNsPerS / freq[size_t(k) - 1])
                    << "step " << k + 1;
            }
        }
        EXPECT_EQ(freq.back(), kRamp[0] * kResponseHz / 100) << "ends on the ramp's first entry";
        // Looks at the unfiltered list, whose last entry has to be the release after the final
        // step.
        ASSERT_EQ(all.back().bits, 0u) << "coils released";
        EXPECT_EQ(all.back().t - steps.back().t, kNsPerS / freq.back()) << "one period after the last step";
        EXPECT_GE(v.end, all.back().t);
    }
}

// ------------------------------------------------------- validate, then act

struct LateError {
    const char *what;
    // One element per argument, with the separator ',' as an element of its own.
    std::vector<std::string> cmds;
    const char *err;
};

// The first two cases fail while the line is parsed. The third passes parsing and fails when the
// targets are resolved after the device is open: 5000 * 11946 / 350 is about 170657 steps, beyond
// 32767. Both ways must give status 2 before the valid first move acts.
TEST(GimbalctlCli, ABadCommandAnywhereMovesNothing) {
    const LateError kCases[] = {
        {"unknown command after a move", {"move", "--rel", "500", "--wait", ",", "frobnicate"}, "frobnicate"},
        {"out of range after a move", {"move", "--rel", "500", ",", "move", "--rel", "40000"}, "40000"},
        {"degrees beyond the record, known only with the geometry",
         {"move", "--rel", "500", "--wait", ",", "move", "--abs", "5000deg"}, "5000deg"},
    };
    for (const LateError &c : kCases) {
        SCOPED_TRACE(c.what);
        std::string path = temp_path("late.vcd");
        // A file left behind under this name would be taken for the trace of this run.
        unlink(path.c_str());
        std::vector<std::string> args = {"--sim", "--vcd", path};
        args.insert(args.end(), c.cmds.begin(), c.cmds.end());
        ToolRun r = run_tool(gimbalctl(), args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // A move that ran reports itself on standard output with this prefix. Only that stream is
        // searched, because the usage errors on standard error may begin with the same word.
        EXPECT_EQ(r.out.find("move:"), std::string::npos) << r.out;
        // The tool creates the trace file after parsing, so a parse error leaves none. The case
        // with 5000deg gets past that point and leaves a trace, which then must hold no change.
        if (access(path.c_str(), F_OK) == 0) {
            Vcd v = read_vcd(path);
            EXPECT_TRUE(v.changes.empty()) << "no coil line changed";
        }
        unlink(path.c_str());
    }
}

}  // namespace

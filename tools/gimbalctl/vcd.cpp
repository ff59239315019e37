// Value Change Dump of the stand-in's GPIO trace. Only changes are written:
// the engine writes all four lines at every step, but a dump holds edges.
#include "vcd.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "gimbal_host.h"

namespace {

constexpr int kAxes = 2;
constexpr int kLinesPerAxis = 4;
constexpr int kWires = kAxes * kLinesPerAxis;
constexpr char kAxisName[kAxes] = {'x', 'y'};
constexpr char kAxisParam[kAxes] = {'X', 'Y'};
constexpr char kLineName[kLinesPerAxis] = {'a', 'b', 'c', 'd'};
constexpr char kLineParam[kLinesPerAxis] = {'A', 'B', 'C', 'D'};
// Wire identifiers are printable characters from '!' on.
constexpr char kFirstId = '!';
constexpr int kNoLine = -1;

int param_int(const char *name, int fallback) {
    char buf[32];
    if (host_param_read(name, buf, sizeof buf) != 0)
        return fallback;
    return atoi(buf);
}

// The GPIO number of each wire, or kNoLine.
std::array<int, kWires> wire_lines() {
    std::array<int, kWires> lines;
    lines.fill(kNoLine);
    char name[64];
    for (int ax = 0; ax < kAxes; ++ax) {
        snprintf(name, sizeof name, "CONFIG_%c_MOTOR_SUPPORT", kAxisParam[ax]);
        if (!param_int(name, 1))
            continue;
        for (int l = 0; l < kLinesPerAxis; ++l) {
            snprintf(name, sizeof name, "CONFIG_%c_MOTOR_GPIO_%c", kAxisParam[ax], kLineParam[l]);
            lines[ax * kLinesPerAxis + l] = param_int(name, kNoLine);
        }
    }
    return lines;
}

std::vector<host_gpio_event> trace_events() {
    std::vector<host_gpio_event> ev(host_gpio_trace_get(nullptr, 0));
    ev.resize(host_gpio_trace_get(ev.data(), ev.size()));
    // Writes of two axes may be recorded out of step; a dump needs time order.
    std::stable_sort(ev.begin(), ev.end(),
                     [](const host_gpio_event &a, const host_gpio_event &b) { return a.t_ns < b.t_ns; });
    return ev;
}

void write_header(FILE *out, const char *tool, const char *version) {
    fprintf(out, "$version %s %s $end\n$timescale 1ns $end\n$scope module gimbal $end\n", tool, version);
    for (int w = 0; w < kWires; ++w)
        fprintf(out, "$var wire 1 %c %c_%c $end\n", kFirstId + w, kAxisName[w / kLinesPerAxis],
                kLineName[w % kLinesPerAxis]);
    fprintf(out, "$upscope $end\n$enddefinitions $end\n");
}

}  // namespace

int vcd_write_trace(FILE *out, const char *tool, const char *version) {
    const std::array<int, kWires> lines = wire_lines();
    std::array<int, kWires> level;
    level.fill(0);  // the stand-in's lines start low
    write_header(out, tool, version);
    fprintf(out, "#0\n$dumpvars\n");
    for (int w = 0; w < kWires; ++w)
        fprintf(out, "%d%c\n", level[w], kFirstId + w);
    fprintf(out, "$end\n");

    int64_t stamped = 0;
    for (const host_gpio_event &e : trace_events()) {
        for (int w = 0; w < kWires; ++w) {
            int v = e.value ? 1 : 0;
            if (lines[w] != static_cast<int>(e.gpio) || level[w] == v)
                continue;
            if (e.t_ns != stamped)
                fprintf(out, "#%" PRId64 "\n", e.t_ns);
            stamped = e.t_ns;
            level[w] = v;
            fprintf(out, "%d%c\n", v, kFirstId + w);
        }
    }
    // The last levels last until the clock's present time.
    int64_t now = host_time_now_ns();
    if (now > stamped)
        fprintf(out, "#%" PRId64 "\n", now);
    return ferror(out) ? -EIO : 0;
}

// ptzd's command line: help, version, and usage errors that name the
// argument in one line and start nothing; a missing device is a failure
// that says what to do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "tool_expect.h"

namespace {

// Runs the ptzd binary once per row of a table and compares the exit status, stdout and stderr
// with that row's expectations. Small input files are written first, because their paths go into
// the argument lists. The rows cover status 0 for information requests, 2 for rejected arguments,
// and 1 for a valid command line that then finds no motor device.
struct Case {
    std::vector<std::string> args;
    int status;
    const char *out;  // regex searched in stdout
    const char *err;  // regex the one stderr line matches ("": stderr empty)
};

// The process id in the name keeps test processes running at the same time from overwriting each
// other's files. The temporary stream closes at the end of its statement, so the text is on disk
// before the path is returned.
std::string file_with(const std::string &name, const std::string &text) {
    std::string path = testing::TempDir() + "ptzd_cli_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(PtzdCli, HelpVersionUsageAndRanges) {
    const std::string ca = file_with("ca.pem", "not checked before the connection\n");
    const std::string week = file_with("week", "[\"0800-1200\"]\n\n\n\n\n\n\n");
    // Still seven lines, so the day count passes and the colons in the item are what gets
    // rejected.
    const std::string bad_item = file_with("bad_item", "[\"08:00-12:00\"]\n\n\n\n\n\n\n");
    const std::string six_days = file_with("six_days", "\n\n\n\n\n\n");
    const std::string eight_days = file_with("eight_days", "\n\n\n\n\n\n\n[]\n");
    const std::string long_day = file_with("long_day", std::string(400, ' ') + "\n");
    // Numeric rows sit just past a limit: 4294967296 is one above the largest 32-bit id, 65536 one
    // above the last port, and the 128-letter host one above 127.
    const Case kCases[] = {
        {{"--help"}, 0, "^usage: ptzd [\\s\\S]*--collector HOST[\\s\\S]*4601 move to", ""},
        {{"--version"}, 0, "^ptzd [0-9]+\\.[0-9]+\\.[0-9]+\n$", ""},
        {{"--bogus"}, 2, "", "'--bogus': unknown option"},
        {{"extra"}, 2, "", "'extra': ptzd takes no arguments"},
        {{"--id"}, 2, "", "'--id' needs a value"},
        {{"--id", "0"}, 2, "", "--id: '0' is not an endpoint id in 1..4294967295"},
        {{"--id", "4294967296"}, 2, "", "--id: '4294967296' is not an endpoint id"},
        {{"--port", "65536"}, 2, "", "--port: '65536' is not a port in 1..65535"},
        {{"--heartbeat", "0"}, 2, "", "--heartbeat: '0' is not a number of seconds in 1..86400"},
        {{"--collector", "camera.test"}, 2, "", "--collector: its certificate is checked: give --ca FILE"},
        {{"--collector", std::string(128, 'a'), "--ca", ca}, 2, "", "--collector: '.*': a host name of 1..127"},
        {{"--ca", ca}, 2, "", "--ca: only with --collector"},
        {{"--dns", "10.0.0.1"}, 2, "", "--dns: only with --collector"},
        {{"-c", "h", "-a", "/nonexistent/ca.pem"}, 2, "", "--ca: cannot read '/nonexistent/ca.pem'"},
        {{"-c", "h", "-a", ca, "--dns", "10.0.0"}, 2, "", "--dns: '10.0.0' is not a dotted IPv4 address"},
        {{"-c", "h", "-a", ca, "-d", "10.0.0.1", "-d", "10.0.0.2", "-d", "10.0.0.3", "-d", "10.0.0.4"}, 2, "",
         "--dns: at most 3 servers"},
        {{"--preset", "17=1,2"}, 2, "", "--preset: '17=1,2': not N=PAN,TILT with N in 1..16"},
        {{"--preset", "1=10"}, 2, "", "--preset: '1=10': not N=PAN,TILT in degrees"},
        {{"--preset", "1=10,x"}, 2, "", "--preset: '1=10,x': not N=PAN,TILT in degrees"},
        {{"--schedule", "/nonexistent/week"}, 2, "", "--schedule: cannot read '/nonexistent/week'"},
        {{"--schedule", bad_item}, 2, "", "--schedule: .*: not a schedule \\(items are \"HHMM-HHMM\"\\)"},
        {{"--schedule", six_days}, 2, "", "--schedule: .*: Sunday is missing"},
        {{"--schedule", eight_days}, 2, "", "--schedule: .*:8: more than seven days"},
        {{"--schedule", long_day}, 2, "", "--schedule: .*:1: a day is at most 337 characters"},
        // Everything checked, then the devices: none on this machine.
        {{"--schedule", week, "--id", "4690"}, 1, "",
         "pan: /dev/x-motor: No such file or directory \\(is the gimbal module loaded\\?\\)"},
    };
    for (const Case &c : kCases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        // Names the failing row by its arguments, since all rows share the same assertions.
        SCOPED_TRACE(line);
        testsupport::ToolRun r = testsupport::run_tool(PTZD_PATH, c.args);
        testsupport::expect_tool_result(r, "ptzd", c.status, c.out, c.err);
        // The out pattern is only searched for, so silence on stdout needs this exact comparison.
        if (c.status == 2) {
            EXPECT_EQ(r.out, "") << "a usage error does nothing";
        }
    }
}

}  // namespace

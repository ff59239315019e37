// dmsctl's command line without the bus: help, version, and usage errors
// that name the argument in one line and touch no socket.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_tool.h"
#include "tool_expect.h"

namespace {

// One row is one command line and what it must give. `args` goes through split(), so single quotes
// group words as in a shell. `out` is only searched for, and an empty pattern matches any output,
// so "" here does not by itself demand an empty stdout.
struct Case {
    const char *args;
    int status;
    const char *out;  // regex searched in stdout
    const char *err;  // regex the one stderr line matches ("": stderr empty)
};

// Rows with status 0 print help or the version, those with 2 are refused while the arguments are
// checked, and those with 1 have valid arguments but a file that cannot be used. Range rows sit
// one step outside the limit, such as 65536 for a mid or 2147483648 for a wait. The long listen
// row passes mids 40 to 72, which is 33, one over the limit. The capture rows with an unopenable
// path and a bad mid expect the mid's message, so mids must be checked before the file is opened.
const Case kCases[] = {
    {"--help", 0, "^usage: dmsctl send [\\s\\S]*--endpoint ID[\\s\\S]*--timeout S", ""},
    {"-h", 0, "^usage: dmsctl ", ""},
    {"send --help", 0, "^usage: dmsctl ", ""},
    {"--version", 0, "^dmsctl [0-9]+\\.[0-9]+\\.[0-9]+\n$", ""},
    {"-V", 0, "^dmsctl [0-9]+\\.[0-9]+\\.[0-9]+\n$", ""},
    {"", 2, "", "a command is missing"},
    {"frobnicate", 2, "", "'frobnicate': unknown command"},
    {"--frobnicate", 2, "", "'--frobnicate': unknown option"},
    {"-m 40 send x", 2, "", "'--mid': the command comes first"},
    {"send --bogus x", 2, "", "'--bogus': unknown option"},
    {"send -m 40", 2, "", "send: takes 1 argument, not 0"},
    {"send -m 40 a b", 2, "", "send: takes 1 argument, not 2"},
    {"send x", 2, "", "send: '--mid MID' is missing"},
    {"send -m 40 -m 41 x", 2, "", "send: one '--mid', not 2"},
    {"send -r", 2, "", "'-r' needs a value"},
    {"send -r soon -m 40 x", 2, "", "--reply: 'soon' is not a number in 0..2147483647"},
    {"send --read a.pcap -m 40 x", 2, "", "send: '--read' is not an option of this command"},
    {"listen --reply 100 -m 40", 2, "", "listen: '--reply' is not an option of this command"},
    {"send -m", 2, "", "'-m' needs a value"},
    {"logd -m 40", 2, "", "logd: '--mid' is not an option of this command"},
    {"log -x cam text", 2, "", "log: '--hex' is not an option of this command"},
    {"send -x -m 40 'zz'", 2, "", "send: 'zz' is not hex bytes"},
    // Ranges: a mid is a 16-bit header field, an id a 32-bit port, 0 not one.
    {"send -m 65536 x", 2, "", "--mid: '65536' is not a number in 0..65535"},
    {"send -m -1 x", 2, "", "--mid: '-1' is not a number in 0..65535"},
    {"send -i 0 -m 40 x", 2, "", "--id: '0' is not an endpoint id in 1..4294967295"},
    {"send -e 4294967296 -m 40 x", 2, "", "--endpoint: '4294967296' is not an endpoint id"},
    {"send --wait=2147483648 -m 40 x", 2, "", "--wait: '2147483648' is not a number in 0..2147483647"},
    {"listen --timeout=-1 -m 40", 2, "", "--timeout: '-1' is not a number of seconds"},
    {"listen -t soon -m 40", 2, "", "--timeout: 'soon' is not a number of seconds"},
    {"logd --count 1x", 2, "", "--count: '1x' is not a number"},
    {"log --level 4294967296 cam text", 2, "", "--level: '4294967296' is not a number in 0..4294967295"},
    {"log -k 0x100000000 cam text", 2, "", "--code: '0x100000000' is not a number in 0..4294967295"},
    {"listen -m 40 -m 41 -m 42 -m 43 -m 44 -m 45 -m 46 -m 47 -m 48 -m 49 -m 50 -m 51 -m 52 -m 53 -m 54 -m 55 "
     "-m 56 -m 57 -m 58 -m 59 -m 60 -m 61 -m 62 -m 63 -m 64 -m 65 -m 66 -m 67 -m 68 -m 69 -m 70 -m 71 -m 72",
     2, "", "listen: at most 32 mids, not 33"},
    // capture: -w writes, -r reads, never both; its mids are arguments.
    {"capture", 2, "", "capture: one of '-w FILE' and '-r FILE'"},
    {"capture -w a.pcap -r b.pcap", 2, "", "capture: one of '-w FILE' and '-r FILE'"},
    {"capture -r a.pcap 40", 2, "", "capture: '-r FILE' takes no mids"},
    {"capture -w", 2, "", "'-w' needs a value"},
    {"capture --wait 5 -w a.pcap", 2, "", "capture: '--wait' is not an option of this command"},
    {"listen --read a.pcap -m 40", 2, "", "listen: '--read' is not an option of this command"},
    {"capture -w /nonexistent/a.pcap 2", 2, "", "capture: mid 2 is reserved"},
    {"capture -w /nonexistent/a.pcap 30000", 2, "", "capture: mid 30000 is local"},
    {"capture -w /nonexistent/a.pcap 40 65536", 2, "", "capture: MID: '65536' is not a number in 0..65535"},
    {"capture -r /nonexistent/a.pcap", 1, "", "cannot open /nonexistent/a.pcap"},
    {"capture -r /dev/null", 1, "", "not a pcap file"},
};

// Cuts a row's text into arguments without starting a shell: "send -x -m 40 'zz'" gives send, -x,
// -m, 40 and zz. Backslashes and double quotes are ordinary characters here.
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char ch : line) {
        if (ch == '\'') {
            // The quote only switches the mode and is not copied, so quoted and unquoted pieces
            // that touch join into one argument.
            quoted = !quoted;
        } else if (ch == ' ' && !quoted) {
            // Runs of spaces give no empty arguments. A quoted empty string is dropped too, so a
            // row cannot pass an empty argument.
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    // The last word has no space after it to push it. For an empty line nothing is pushed, and the
    // tool runs with no arguments, as the missing command row needs.
    if (!cur.empty())
        out.push_back(cur);
    return out;
}

TEST(DmsctlCli, HelpVersionUsageAndRanges) {
    for (const Case &c : kCases) {
        // All rows share this loop body, so the trace is what tells which command line failed.
        SCOPED_TRACE(c.args);
        testsupport::ToolRun r =
            testsupport::run_tool(testsupport::tool_path("dmsctl", DMSCTL_PATH), split(c.args));
        testsupport::expect_tool_result(r, "dmsctl", c.status, c.out, c.err);
        // The empty pattern in these rows would accept any stdout, so emptiness is compared
        // exactly here.
        if (c.status == 2) {
            EXPECT_EQ(r.out, "") << "a usage error does nothing";
        }
    }
}

}  // namespace

// camplatform-doctor against fixture trees (RTC, /tmp, /proc and /sys
// contents), against this machine's real kernel (its verdicts must be the
// true ones), and on the bus of this test's private network namespace with
// dmsctl endpoints as real peers.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dms.h"
#include "netlink_probe.h"
#include "run_tool.h"
#include "tls_support.h"
#include "tool_expect.h"

namespace {

using testsupport::ToolRun;

std::string doctor() { return testsupport::tool_path("camplatform-doctor", DOCTOR_PATH); }
std::string dmsctl() { return testsupport::tool_path("dmsctl", DMSCTL_PATH); }

// The report's lines by check name.
std::map<std::string, std::string> lines_of(const std::string &out) {
    // Keys are check names and values are whole report lines, so a pattern can still anchor on the
    // verdict: "ok   fd-limit: soft limit 256" is stored under "fd-limit". A line without that
    // shape is dropped, and a repeated name keeps its last line.
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    // The verdict is padded to a common width, hence " +": "ok" is followed by three spaces where
    // "warn" and "fail" have one.
    std::regex re("^(ok|warn|fail) +([a-z0-9-]+): ");
    std::smatch sm;
    while (std::getline(in, line))
        if (std::regex_search(line, sm, re))
            m[sm[2]] = line;
    return m;
}

struct Report {
    ToolRun tool;
    std::map<std::string, std::string> lines;
    // The line of check name, which must match the pattern.
    void expect(const std::string &name, const std::string &pattern) const {
        // ASSERT_NE returns from a void function, which is why expect() returns nothing. A missing
        // line ends this one lookup before the iterator is dereferenced, and the calling test goes
        // on to its next expectation.
        auto it = lines.find(name);
        ASSERT_NE(it, lines.end()) << "no " << name << " line in:\n" << tool.out << tool.err;
        EXPECT_TRUE(std::regex_search(it->second, std::regex(pattern)))
            << it->second << "\n  does not match: " << pattern;
    }
};

// Beyond collecting the report, this holds each run to two rules: nothing on stderr, and exit
// status 1 exactly when some line has the verdict fail. Warnings alone leave the status at 0, so a
// test that uses this need not check the status itself.
Report run_doctor(const std::vector<std::string> &args) {
    Report r;
    r.tool = testsupport::run_tool(doctor(), args);
    r.lines = lines_of(r.tool.out);
    EXPECT_EQ(r.tool.err, "");
    // The first search needs a newline before "fail", so it cannot see a failure on the very first
    // line. rfind with position 0 matches at the start of the text and covers that case.
    bool failed = r.tool.out.find("\nfail ") != std::string::npos || r.tool.out.rfind("fail ", 0) == 0;
    EXPECT_EQ(r.tool.status, failed ? 1 : 0) << "exit status against the verdicts:\n" << r.tool.out;
    return r;
}

// A fixture tree under /tmp, removed at the end of the test.
struct Tree {
    std::string dir;
    Tree() {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/doctor-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    ~Tree() { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
    std::string mkdirs(const std::string &rel) const {
        (void)!system(("mkdir -p '" + path(rel) + "'").c_str());
        return path(rel);
    }
    // Parent directories are made when rel contains a slash; a plain name such as "garbage.pem"
    // lands directly in the tree. An existing file is truncated, and the motor test relies on that
    // to change the module's state between runs.
    void write(const std::string &rel, const std::string &text) const {
        if (rel.find('/') != std::string::npos)
            mkdirs(rel.substr(0, rel.rfind('/')));
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a doctor is started on the tree.
        std::ofstream(path(rel)) << text;
    }
    // A socket file with nobody bound to it any more (what a dead loop leaves).
    void dead_socket(const std::string &rel) const {
        // Closing a bound Unix socket leaves its name in the file system. A later connect to that
        // name is refused, and this is how the doctor tells a dead socket from a live one.
        int s = bound_socket(rel);
        close(s);
    }
    // The caller owns the returned descriptor, and the socket counts as live until it is closed.
    // rel must contain a slash: without one, substr would yield the whole name, mkdirs would
    // create a directory there and the bind would fail.
    int bound_socket(const std::string &rel) const {
        mkdirs(rel.substr(0, rel.rfind('/')));
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path(rel).c_str());
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
        return s;
    }
    bool exists(const std::string &rel) const { return access(path(rel).c_str(), F_OK) == 0; }
};

TEST(DoctorCli, UsageErrorsCheckNothing) {
    // The range cases sit just outside the limits: 60001 is one above the largest window and 0 one
    // below the smallest id. Usage errors exit with 2, which keeps them apart from the 1 of a
    // failed check.
    struct Case {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--window", "60001"}, "--window: '60001' is not a number in 0..60000"},
        {{"--window", "-1"}, "--window: '-1' is not a number"},
        {{"--id", "0"}, "--id: '0' is not a number in 1..4294967295"},
        {{"--root", "usr=/x"}, "--root: 'usr=/x' is not DIR"},
        {{"--root", "dev="}, "--root: 'dev=' is not DIR"},
        {{"--root"}, "--root needs a value"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ToolRun r = testsupport::run_tool(doctor(), c.args);
        testsupport::expect_tool_result(r, "camplatform-doctor", 2, "", c.err);
        // An empty stdout shows that no check had reported anything before the arguments were
        // refused.
        EXPECT_EQ(r.out, "");
    }
    ToolRun v = testsupport::run_tool(doctor(), {"--version"});
    testsupport::expect_tool_result(v, "camplatform-doctor", 0, "^camplatform-doctor [0-9.]+\n$", "");
}

// The checks that read this machine's kernel and module list give what the
// kernel says; the RTC and /tmp are fixtures, never the machine's own.
TEST(Doctor, RealKernelVerdictsAreTrue) {
    Tree t;
    t.mkdirs("dev");
    t.mkdirs("tmp");
    Report r = run_doctor({"--root", "dev=" + t.path("dev"), "--root", "tmp=" + t.path("tmp"),
                        "--window", "100"});
    utsname u;
    uname(&u);
    unsigned major = 0, minor = 0;
    sscanf(u.release, "%u.%u", &major, &minor);
    // The major number decides first, and the minor counts only when the major is 4. So 10.1 is
    // new enough although 1 is less than 9, while 4.4 is not.
    bool new_enough = major > 4 || (major == 4 && minor >= 9);
    // The release goes into a regular expression, so its dots and plus signs are escaped: "6.1.0+"
    // becomes "6\.1\.0\+". In the replacement text "$&" stands for the matched character and the
    // backslash before it is literal.
    r.expect("kernel-release", std::string(new_enough ? "^ok " : "^fail ") + ".*" +
                                   std::regex_replace(u.release, std::regex("[.+]"), "\\$&"));
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    r.expect("timer-resolution", res.tv_sec == 0 && res.tv_nsec <= 1000 ? "^ok .* 1 ns" : "^fail ");
    // A kernel that does not expose its configuration is no failure: the check stays ok and says
    // that the options were not looked at.
    if (access("/proc/config.gz", F_OK) != 0) {
        r.expect("kernel-config", "^ok .*absent: options not checked");
    } else {
        bool all = true;
        // The expected verdict is worked out independently with gzip and grep. The pattern ties
        // the name to the start of the line and to "=y" or "=m", so CONFIG_NET is not satisfied by
        // a longer option name that begins the same way. After the first missing option the rest
        // are skipped.
        for (const char *opt : {"CONFIG_HIGH_RES_TIMERS", "CONFIG_GPIOLIB", "CONFIG_NET", "CONFIG_UNIX"})
            all = all && system((std::string("gzip -dc </proc/config.gz | grep -Eq '^") + opt +
                                 "=(y|m)$'").c_str()) == 0;
        r.expect("kernel-config", all ? "^ok " : "^fail kernel-config: not set: CONFIG_");
    }


    std::ifstream f("/proc/modules");
    std::stringstream ss;
    ss << f.rdbuf();
    // The newline put in front lets a module on the first line match like one further down. The
    // space after the name keeps out modules whose names merely begin with gimbal.
    bool loaded = ("\n" + ss.str()).find("\ngimbal ") != std::string::npos;
    r.expect("motor-module", loaded ? "^ok " : "^fail motor-module: gimbal is not in /proc/modules");
    // Without the module, the checks that depend on it must still report, each as a failure that
    // points back to motor-module. With the module loaded their verdicts depend on the attached
    // hardware, so nothing is expected of them here.
    if (!loaded) {
        for (const char *name : {"motor-parameters", "motor-devices", "x-motor-info", "y-motor-status"})
            r.expect(name, "^fail .*module not loaded -> see motor-module");
    }
    unsigned char byte;
    // With GRND_NONBLOCK the call fails instead of waiting while the pool is uninitialised, so a
    // return of 1 means it is ready. The doctor makes the same call.
    bool pool = getrandom(&byte, 1, GRND_NONBLOCK) == 1;
    r.expect("random-pool", pool ? "^ok +random-pool: initialised" : "^fail ");
    r.expect("tls-suites", "^ok +tls-suites: client .*server");
    r.expect("tmp-writable", "^ok +tmp-writable: .*/tmp: a wake-up socket binds there");
    // ls -A also lists names that begin with a dot, so empty output means that nothing at all was
    // left behind.
    EXPECT_EQ(system(("test -z \"$(ls -A '" + t.path("tmp") + "')\"").c_str()), 0)
        << "the probe socket is removed again";
    EXPECT_EQ(r.lines.count("tls-ca"), 0u) << "checked only when asked";
}

// The loop's select() takes descriptors below 1024 only.
TEST(Doctor, DescriptorLimitAgainstTheLoopsCeiling) {
    // The doctor reports the limit it inherits from this process, so the test changes its own soft
    // limit around each run and needs the original to put back.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // 1024 is the boundary and still passes, because the comparison with FD_SETSIZE is "less than
    // or equal". Going over it is a warning, so the doctor's exit status is not affected by it.
    struct Case {
        rlim_t soft;
        const char *line;
    } cases[] = {
        {1024, "^ok   fd-limit: soft limit 1024, within the loop's 1024"},
        {256, "^ok   fd-limit: soft limit 256"},
        {4096, "^warn fd-limit: soft limit 4096: descriptors from 1024 up .* -> ulimit -n 1024"},
    };
    Tree t;
    t.mkdirs("dev");
    t.mkdirs("tmp");
    for (const Case &c : cases) {
        // An unprivileged process cannot raise its soft limit above the hard one, so a case this
        // machine does not permit is left out.
        if (c.soft > saved.rlim_max)
            continue;
        rlimit rl = saved;
        rl.rlim_cur = c.soft;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
        Report r = run_doctor({"--root", "dev=" + t.path("dev"), "--root", "tmp=" + t.path("tmp"),
                            "--window", "0"});
        // The limit is restored before the report is judged, so neither a failed expectation nor
        // the next case runs under the altered limit.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        r.expect("fd-limit", c.line);
    }
}

// Returns the text compressed, as the bytes of a config.gz. gzip replaces its input with a file
// ending in ".gz", so that is the only name left to unlink. With -n neither a file name nor a time
// goes into the header.
std::string gzip_of(const std::string &text) {
    char tmpl[] = "/tmp/doctor-gz-XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    EXPECT_EQ(system((std::string("gzip -n -f '") + tmpl + "'").c_str()), 0);
    std::ifstream f(std::string(tmpl) + ".gz", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink((std::string(tmpl) + ".gz").c_str());
    return ss.str();
}

TEST(Doctor, KernelReleaseAndConfigFromAFixtureProc) {
    const std::string all =
        "CONFIG_HIGH_RES_TIMERS=y\nCONFIG_GPIOLIB=y\nCONFIG_NET=y\nCONFIG_UNIX=m\n";
    // 10.1.0 guards against comparing versions as text or by the minor number alone. Its
    // configuration has two traps: an option named only in a "is not set" comment, and
    // CONFIG_GPIOLIB_IRQCHIP=y, which must not pass for CONFIG_GPIOLIB. With CONFIG_UNIX absent,
    // three of the four options are reported and CONFIG_NET is not.
    struct Case {
        const char *release;
        std::string config;  // empty: no config.gz
        const char *release_line, *config_line;
    } cases[] = {
        {"4.9.88\n", all, "^ok   kernel-release: 4.9.88 \\(4.9 or later\\)",
         "^ok   kernel-config: CONFIG_HIGH_RES_TIMERS=y CONFIG_GPIOLIB=y CONFIG_NET=y CONFIG_UNIX=m$"},
        {"4.4.302-board\n", "", "^fail kernel-release: 4.4.302-board is older than 4.9 -> boot",
         "^ok   kernel-config: .*/config.gz absent: options not checked"},
        {"10.1.0\n", "CONFIG_NET=y\n# CONFIG_HIGH_RES_TIMERS is not set\nCONFIG_GPIOLIB_IRQCHIP=y\n",
         "^ok   kernel-release: 10.1.0 ",
         "^fail kernel-config: not set: CONFIG_HIGH_RES_TIMERS \\(.*\\), CONFIG_GPIOLIB \\(.*\\), "
         "CONFIG_UNIX \\(.*\\) -> rebuild"},
        {"garbage\n", all, "^fail kernel-release: unreadable release \"garbage\"", "^ok "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.release);
        Tree t;
        t.write("proc/sys/kernel/osrelease", c.release);
        if (!c.config.empty())
            t.write("proc/config.gz", gzip_of(c.config));
        t.mkdirs("tmp");
        // A --root without a name moves all the trees at once, so the doctor finds proc and tmp
        // below this directory. The name=DIR form used elsewhere moves a single one.
        Report r = run_doctor({"--root", t.dir, "--window", "0"});
        r.expect("kernel-release", c.release_line);
        r.expect("kernel-config", c.config_line);
    }
}

TEST(Doctor, RtcFixtures) {
    {
        Tree t;
        t.mkdirs("dev");
        Report r = run_doctor({"--root", "dev=" + t.path("dev"), "--window", "0"});
        r.expect("rtc-device", "^fail rtc-device: none of .*/dev/rtc, .*/dev/rtc0, "
                               ".*/dev/misc/rtc opens -> load the board's RTC driver");
        // The later RTC checks do not vanish when the device is missing: they fail too and refer
        // to the check that holds the cause.
        r.expect("rtc-read", "^fail rtc-read: no device -> see rtc-device");
        r.expect("rtc-offset", "^fail rtc-offset: no device");
    }
    {
        // Not a device: the ioctl is refused, and that is what is reported.
        Tree t;
        // A regular file can be opened, so the search stops at rtc0 instead of reporting that none
        // opens. The failure then moves on to the file type, and after that to the ioctl.
        t.write("dev/rtc0", "not a clock");
        Report r = run_doctor({"--root", "dev=" + t.path("dev"), "--window", "0"});
        r.expect("rtc-device", "^fail rtc-device: .*/dev/rtc0 is not a character device");
        r.expect("rtc-read", "^fail rtc-read: RTC_RD_TIME on .*/dev/rtc0: .* -> the RTC does not answer");
        r.expect("rtc-offset", "^fail rtc-offset: not read");
    }
}

TEST(Doctor, StaleWakeupSocketsListedAndCleaned) {
    Tree t;
    // The doctor takes a process as living when its directory exists under the proc root, so an
    // empty directory is enough to stand for process 222.
    t.mkdirs("proc/222");
    t.mkdirs("dev");
    t.dead_socket("tmp/inet_triger_111");      // its process is gone: stale
    t.dead_socket("tmp/inet_triger_99999999"); // the same
    t.dead_socket("tmp/inet_triger_222");      // its process lives
    t.write("tmp/inet_triger_333", "a file");  // not a socket: never touched
    // There is no proc/444, so the process test alone would call this socket stale. What saves it
    // is that a connect succeeds while this descriptor is open, which has to last until the final
    // run.
    int live = t.bound_socket("tmp/inet_triger_444");  // bound (another PID namespace)
    t.dead_socket("tmp/inet_triger_x5");       // not the loop's name
    t.dead_socket("tmp/other_555");
    std::vector<std::string> roots = {"--root", t.dir, "--window", "0"};
    Report r = run_doctor(roots);
    // The list is sorted as text, so 111 comes before 99999999. The anchored end also proves that
    // none of the other five names crept in.
    r.expect("wakeup-sockets",
             "^warn wakeup-sockets: 2 stale, of processes that no longer exist: "
             "\\S*/tmp/inet_triger_111 \\S*/tmp/inet_triger_99999999 -> remove them: "
             "camplatform-doctor --clean$");
    EXPECT_TRUE(t.exists("tmp/inet_triger_111")) << "nothing removed without --clean";

    roots.push_back("--clean");
    r = run_doctor(roots);
    r.expect("wakeup-sockets", "^ok   wakeup-sockets: removed 2 stale: \\S*/tmp/inet_triger_111 "
                               "\\S*/tmp/inet_triger_99999999$");
    EXPECT_FALSE(t.exists("tmp/inet_triger_111"));
    EXPECT_FALSE(t.exists("tmp/inet_triger_99999999"));
    for (const char *kept : {"tmp/inet_triger_222", "tmp/inet_triger_333", "tmp/inet_triger_444",
                             "tmp/inet_triger_x5", "tmp/other_555"})
        EXPECT_TRUE(t.exists(kept)) << kept;
    // Cleaning again finds nothing and is still ok. The sockets that were kept, including the
    // unowned but bound 444, do not count as stale.
    r = run_doctor(roots);
    r.expect("wakeup-sockets", "^ok   wakeup-sockets: no stale wake-up socket in ");
    close(live);
}

TEST(Doctor, UnwritableTmpFailsAndJsonSaysTheSame) {
    Tree t;
    // Only dev is created. The tmp root names a directory that does not exist, so the probe's bind
    // fails with ENOENT and the message carries that text.
    t.mkdirs("dev");
    std::vector<std::string> args = {"--root", "dev=" + t.path("dev"), "--root",
                                     "tmp=" + t.path("missing"), "--window", "0"};
    Report r = run_doctor(args);
    r.expect("tmp-writable", "^fail tmp-writable: bind .*/missing/inet_doctor_[0-9]+: No such file "
                             "or directory -> mount a writable tmpfs");
    args.push_back("--json");
    // run_doctor cannot be used here: it looks for text lines that begin with "fail", finds none
    // in JSON and would expect status 0, where this run must exit with 1.
    ToolRun j = testsupport::run_tool(doctor(), args);
    EXPECT_EQ(j.status, 1);
    EXPECT_TRUE(std::regex_search(j.out, std::regex(
        "^\\{\"tool\":\"camplatform-doctor\",\"version\":\"[0-9.]+\",\"checks\":\\[")));
    EXPECT_TRUE(std::regex_search(j.out, std::regex(
        "\\{\"name\":\"tmp-writable\",\"verdict\":\"fail\",\"saw\":\"bind [^\"]*missing/"
        "inet_doctor_[0-9]+: No such file or directory\",\"todo\":\"mount a writable tmpfs")))
        << j.out;
    // As many records as lines, and the counts agree with them.
    size_t records = 0;
    // Each search starts one character past the previous hit; without that step the same record
    // would be found forever.
    for (size_t at = 0; (at = j.out.find("{\"name\":", at)) != std::string::npos; ++at)
        ++records;
    // The text run and the JSON run had the same arguments. The map merges repeated names, so
    // equal counts also show that no check was reported twice.
    EXPECT_EQ(records, r.lines.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(j.out, m, std::regex("\"ok\":([0-9]+),\"warn\":([0-9]+),\"fail\":([0-9]+)\\}\n$")));
    EXPECT_EQ(std::stoul(m[1]) + std::stoul(m[2]) + std::stoul(m[3]), records);
}

// The module's trees as the kernel shows them, with the two axes of the
// guests' parameters, the devices missing and one line taken by someone else.
TEST(Doctor, MotorModuleFromFixtureTrees) {
    Tree t;
    t.mkdirs("dev");
    t.mkdirs("tmp");
    // The fifth field is the module's state, which motor-module repeats in its verdict. Another
    // module comes first so that gimbal has to be found further down the list.
    t.write("proc/modules", "veth 36864 0 - Live 0x0\ngimbal 32768 0 - Live 0xffffffffc0a00000 (O)\n");
    std::ifstream params(PARAMS_PATH);
    std::string line;
    while (std::getline(params, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        // A line NAME=value becomes a file NAME holding the value and a newline, the form in which
        // sysfs shows a module parameter.
        t.write("sys/module/gimbal/parameters/" + line.substr(0, eq), line.substr(eq + 1) + "\n");
    }
    for (const char *support : {"CONFIG_X_MOTOR_SUPPORT", "CONFIG_Y_MOTOR_SUPPORT"})
        t.write(std::string("sys/module/gimbal/parameters/") + support, "1\n");
    t.write("sys/kernel/debug/gpio",
            "gpiochip0: GPIOs 100-107, parent: platform/gpio_test_chip, gpio_test_chip:\n"
            " gpio-100 (                    |x_A                 ) out lo\n"
            " gpio-101 (                    |x_B                 ) out hi\n"
            " gpio-102 (                    |x_C                 ) out lo\n"
            " gpio-103 (                    |x_D                 ) out lo\n"
            " gpio-105 (                    |led                 ) out lo\n");
    Report r = run_doctor({"--root", t.dir, "--window", "0"});
    r.expect("motor-module", "^ok   motor-module: gimbal loaded \\(Live\\)$");
    r.expect("motor-parameters", "^ok   motor-parameters: x: model 35BYJ46_22P3, lines 100 101 102 "
                                 "103, 0..90 deg \\(stops -5..95\\), gears 36:12, cap 3000, "
                                 "winding 1, forward 1; y: model 24BYJ48_64, lines 104 105 106 107");
    r.expect("motor-devices", "^fail motor-devices: no character device .*/dev/x-motor, .*/dev/y-motor");
    // A running move is noticed before the device is opened, so x gives a warning although its
    // device is missing as well. The y axis holds no lines, so its open is tried and fails.
    r.expect("x-motor-info", "^warn x-motor-info: a move runs \\(its lines are held\\): the device is "
                             "not opened");
    r.expect("y-motor-info", "^fail y-motor-info: .*/dev/y-motor: No such file or directory");
    r.expect("x-motor-lines", "^ok   x-motor-lines: held by the module \\(a move runs\\): 100 101 102 103$");
    r.expect("y-motor-lines", "^fail y-motor-lines: y_B line 105 held by \"led\" -> free the lines");

    // A module on its way out is listed but not usable, so being present in the list is not
    // enough: the state must be right too.
    t.write("proc/modules", "gimbal 32768 0 - Unloading 0xffffffffc0a00000 (O)\n");
    t.write("sys/kernel/debug/gpio", "gpiochip0: GPIOs 0-31, parent: platform/soc:\n");
    r = run_doctor({"--root", t.dir, "--window", "0"});
    r.expect("motor-module", "^fail motor-module: gimbal is Unloading -> wait");
    t.write("proc/modules", "gimbal 32768 0 - Live 0xffffffffc0a00000 (O)\n");
    r = run_doctor({"--root", t.dir, "--window", "0"});
    r.expect("x-motor-lines", "^fail x-motor-lines: x_A line 100 on no GPIO chip; x_B line 101 on no");
}

TEST(Doctor, CaFile) {
    const tls_test::Certs &c = tls_test::certs();
    Tree t;
    t.mkdirs("dev");
    t.mkdirs("tmp");
    t.write("garbage.pem", "not a certificate\n");
    // The advice depends on the kind of failure: a CA that is not valid yet points to the system
    // time, unreadable content to the file itself, and a missing file gives the plain system
    // error.
    struct Case {
        std::string path;
        const char *line;
    } cases[] = {
        {c.ca_pem, "^ok   tls-ca: \\S+/ca.pem loads, within its validity$"},
        {c.future_ca_pem, "^fail tls-ca: \\S+/future_ca.pem: .*\\(-150\\) -> check the system time"},
        {t.path("garbage.pem"), "^fail tls-ca: \\S+/garbage.pem: .*\\(-[0-9]+\\) -> give a PEM file"},
        {t.path("absent.pem"), "^fail tls-ca: \\S+/absent.pem: No such file or directory"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.path);
        Report r = run_doctor({"--root", t.dir, "--window", "0", "--ca", k.path});
        r.expect("tls-ca", k.line);
    }
}

// A dmsctl endpoint running beside the doctor; stopped at the end.
struct Peer {
    pid_t pid = -1;
    // The constructor returns after the peer's first output line has been read, so a doctor
    // started afterwards meets an endpoint that has already announced itself.
    explicit Peer(const std::vector<std::string> &args, const char *banner) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], STDOUT_FILENO);
            close(p[0]);
            std::vector<char *> argv{const_cast<char *>(dmsctl().c_str())};
            std::string path = dmsctl();
            argv[0] = const_cast<char *>(path.c_str());
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            // execv needs a null pointer at the end. The pointers before it refer to strings in
            // args and path, which therefore have to stay alive and unchanged up to the call.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process, which must not run a second time in the child.
            _exit(127);
        }
        // With the parent's copy of the write end closed, a child that dies without printing gives
        // fgets an end of file instead of leaving it blocked.
        close(p[1]);
        FILE *out = fdopen(p[0], "r");
        char buf[256] = "";
        EXPECT_NE(fgets(buf, sizeof buf, out), nullptr);
        EXPECT_EQ(std::string(buf).find(banner), 0u) << buf;
        fclose(out);
    }
    ~Peer() {
        // Waiting after the signal reaps the child and makes sure it is gone before the next test
        // starts. Two tests use endpoint 5000, so a survivor would disturb the other one.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

class DoctorBus : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // GTEST_SKIP returns from SetUp and the test body is then not run, so machines without
        // usable netlink skip these tests instead of failing them.
        if (bustest::netlink_unusable(&why))
            GTEST_SKIP() << why;
        t.mkdirs("dev");
        t.mkdirs("tmp");
    }
    // The extra options follow the defaults, so a test can add --id or give --window a second
    // time, as ForcedProtocol does.
    Report run(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--root", "dev=" + t.path("dev"), "--root",
                                         "tmp=" + t.path("tmp"), "--window", "2000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_doctor(args);
    }
    // Opening a netlink socket fails when no kernel code has registered the protocol, so success
    // alone answers the question. The tests use it to choose which of two correct verdicts to
    // expect.
    static bool protocol30() {
        int s = socket(AF_NETLINK, SOCK_DGRAM, DMS_NETLINK_PROTOCOL);
        if (s >= 0)
            close(s);
        return s >= 0;
    }
    Tree t;
};

TEST_F(DoctorBus, NobodyThere) {
    Report r = run({"--id", "61001"});
    if (protocol30())
        r.expect("bus-protocol", "^ok   bus-protocol: netlink protocol 30 opened and bound \\(endpoint 61001\\)$");
    else
        r.expect("bus-protocol", "^warn bus-protocol: netlink protocol 30 is not registered: the bus "
                                 "runs on the NETLINK_USERSOCK fallback \\(endpoint 61001 bound\\).* "
                                 "-> load the board's netlink relay for protocol 30$");
    r.expect("bus-endpoints", "^warn bus-endpoints: no endpoint answered the probe within 2000 ms -> ");
    r.expect("bus-log-collector", "^warn bus-log-collector: no log collector \\(endpoint 5000\\) .* -> "
                                  "start the collector");
}

TEST_F(DoctorBus, EndpointsAndCollectorHeard) {
    // Both peers stay up until the test ends, so they answer throughout the doctor's window. The
    // listener's mids are given as 4242 then 99 but expected as 99 4242: the report sorts them,
    // and the endpoints too.
    Peer collector({"logd"}, "collecting log records as endpoint 5000");
    Peer listener({"listen", "-i", "710", "-m", "4242", "-m", "99"}, "listening as endpoint 710");
    Report r = run();
    r.expect("bus-endpoints",
             "^ok   bus-endpoints: 2 endpoint\\(s\\) within 2000 ms: 710 \\(mids 99 4242\\), "
             "5000 \\(mids 33 34\\)$");
    r.expect("bus-log-collector", "^ok   bus-log-collector: endpoint 5000 collects mids 33 and 34$");
}

TEST_F(DoctorBus, CollectorMissingARecordKind) {
    // The endpoint has the collector's number but takes one of the two record kinds, so its
    // presence alone must not satisfy the check.
    Peer half({"listen", "-i", "5000", "-m", "33"}, "listening as endpoint 5000");
    Report r = run();
    r.expect("bus-log-collector", "^warn bus-log-collector: endpoint 5000 is on the bus but not "
                                  "subscribed to 34 -> ");
}

// Datagrams that fail the bus's checks, sent to the doctor's endpoint while
// it listens.
TEST_F(DoctorBus, MalformedDatagramsAreCounted) {
    // The sender starts first and keeps repeating, because the test cannot know when the doctor's
    // endpoint is bound. Datagrams sent before that have no receiver.
    pid_t sender = fork();
    if (sender == 0) {
        int s = socket(AF_NETLINK, SOCK_DGRAM, protocol30() ? DMS_NETLINK_PROTOCOL : NETLINK_USERSOCK);
        unsigned char msg[DMS_MSG_LEN(4)] = {};
        uint32_t mid = 4242;
        memcpy(msg + DMS_HDR_LEN, &mid, 4);
        dms_msg_build_header(msg, 720, 61002, DMS_MID_ADVERTISE, 4);
        // The CRC is set once the payload and header are complete, and the payload is changed
        // after it. In the other order the CRC would cover the altered byte and the datagram would
        // be valid.
        dms_msg_set_crc(msg);
        msg[DMS_HDR_LEN] ^= 1;  // the CRC no longer matches
        // 2000 sends with 5 ms between them last at least 10 s, well beyond the 2000 ms window, so
        // the sender does not run dry while the doctor listens.
        for (int i = 0; i < 2000; ++i) {
            g_network_module.network_send(s, msg, sizeof msg, 61002, 0, 720);
            usleep(5000);
        }
        _exit(0);
    }
    basalt_set_log_handler(basalt_log_discard, nullptr);
    Report r = run({"--id", "61002"});
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    // The number received depends on timing, so any count is accepted. Endpoint 720 must not be
    // listed as having answered, although the datagram is built as an advertisement from it.
    r.expect("bus-endpoints", "^warn bus-endpoints: no endpoint answered the probe within 2000 ms; "
                              "[0-9]+ datagram\\(s\\) failed the bus's checks");
}

// The libraries' own switch: a forced protocol has no fallback.
TEST_F(DoctorBus, ForcedProtocol) {
    // The variable is set in this process and inherited by the doctor it starts. The last argument
    // lets it replace a value that was already there.
    setenv(DMS_NETLINK_PROTOCOL_ENV, "2", 1);
    Report r = run({"--window", "0"});
    r.expect("bus-protocol", "^warn bus-protocol: DMS_NETLINK_PROTOCOL=2 is set: .* -> unset "
                             "DMS_NETLINK_PROTOCOL$");
    // The failure without a fallback can be provoked only where the protocol is not registered;
    // elsewhere the forced socket would simply open.
    if (!protocol30()) {
        setenv(DMS_NETLINK_PROTOCOL_ENV, "30", 1);
        r = run({"--window", "0"});
        r.expect("bus-protocol", "^fail bus-protocol: netlink protocol 30: Protocol not supported "
                                 "\\(DMS_NETLINK_PROTOCOL=30: no fallback\\) -> load the board's");
        // With no socket the two listening checks cannot run, yet they still report, as failures
        // that lead back to bus-protocol.
        r.expect("bus-endpoints", "^fail bus-endpoints: no bus socket -> see bus-protocol$");
        r.expect("bus-log-collector", "^fail bus-log-collector: no bus socket");
    }
    // Left in place, the setting would pass to the doctors and peers that later tests start from
    // this process.
    unsetenv(DMS_NETLINK_PROTOCOL_ENV);
}

}  // namespace

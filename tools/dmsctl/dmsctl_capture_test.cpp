// dmsctl capture end to end on a private bus: a known exchange (discovery,
// a message by mid, one by endpoint, a log record, a datagram with a broken
// CRC) is captured to a file, then read back by dmsctl capture -r and by
// tshark with the dissector, and every field is compared with what was sent.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "bus_support.h"
#include "netlink_probe.h"
#include "run_tool.h"

namespace {

// The capture stamps records with CLOCK_REALTIME; time() reads a coarser
// clock that a loaded machine has seen lag it by more than a second.
double realtime_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr uint32_t kCaptureId = DMS_LOG_COLLECTOR_ID;  // so it also takes log records
constexpr uint32_t kListenerId = 800, kByMidId = 701, kByEndpointId = 702, kLogId = 777;
constexpr uint32_t kRawPort = 730;
constexpr uint32_t kMid = 1234, kEndpointMid = 99, kBadMid = 4242;
constexpr int kWaitSeconds = 20;

std::string dmsctl() { return testsupport::tool_path("dmsctl", DMSCTL_PATH); }

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(s);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

// The capture runs beside the test: its standard output is read line by
// line, and it is stopped with SIGINT as a user would.
struct Capture {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;

    bool start(const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0)
            return false;
        std::vector<char *> argv;
        std::string path = dmsctl();
        argv.push_back(const_cast<char *>(path.c_str()));
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], STDOUT_FILENO);
            close(p[0]);
            close(p[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(p[1]);
        out = p[0];
        return pid > 0;
    }

    // Reads until a line equal to want arrives; false at the end of output
    // or after the bound.
    bool wait_line(const std::string &want) {
        time_t end = time(nullptr) + kWaitSeconds;
        for (;;) {
            size_t nl;
            while ((nl = buffered.find('\n')) != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                if (line == want)
                    return true;
            }
            pollfd p{out, POLLIN, 0};
            if (time(nullptr) > end || poll(&p, 1, 1000) < 0)
                return false;
            char buf[512];
            ssize_t n = p.revents ? read(out, buf, sizeof buf) : 1;
            if (n <= 0)
                return false;
            if (p.revents)
                buffered.append(buf, size_t(n));
        }
    }

    int stop() {
        int ws = 0;
        kill(pid, SIGINT);
        if (waitpid(pid, &ws, 0) != pid)
            return -1;
        close(out);
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    }
};

// A message as dmsctl capture -r prints it.
struct Line {
    double time = 0;
    uint32_t src = 0, dst = 0, mid = 0, len = 0;
    std::string crc, rest;
};

bool parse_line(const std::string &s, Line *l) {
    char crc[16] = "";
    int used = 0;
    if (sscanf(s.c_str(), "%lf src %u dst %u mid %u%n", &l->time, &l->src, &l->dst, &l->mid, &used) != 4)
        return false;
    size_t at = s.find(" len ", size_t(used));
    if (at == std::string::npos)
        return false;
    int more = 0;
    if (sscanf(s.c_str() + at, " len %u crc %15s%n", &l->len, crc, &more) != 2)
        return false;
    l->crc = crc;
    l->rest = s.substr(at + size_t(more));
    return true;
}

std::string read_back(const std::string &file) {
    return testsupport::run_tool(dmsctl(), {"capture", "-r", file}).out;
}

std::string find_tshark() {
    const char *path = getenv("PATH");
    for (const std::string &dir : split(path ? path : "/usr/bin:/bin", ':')) {
        std::string p = dir + "/tshark";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
    return "";
}

// The payload's bytes as capture -r shows their start ("de ad be ef").
std::string spaced_hex(const std::string &packed) {
    std::string s;
    for (size_t i = 0; i + 1 < packed.size() && i < 32; i += 2)
        s += (i ? " " : "") + packed.substr(i, 2);
    return s;
}

class DmsctlCapture : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/dmscapture.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        file_ = dir_ + "/bus.pcap";
    }
    void TearDown() override {
        if (!dir_.empty())
            system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string dir_, file_;
};

TEST_F(DmsctlCapture, AKnownExchangeReadsBackAsSent) {
    // The read-back needs tshark beside the capture: a build-machine test,
    // not one for the guests (which have no tshark) to run in its place.
    if (testsupport::under_qemu_user())
        GTEST_SKIP() << "cross-built: the read-back runs on the build machine";
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    double started = realtime_now();
    FILE *listen = popen((dmsctl() + " listen -i 800 -m 1234 -c 1 -t 20").c_str(), "r");
    ASSERT_NE(listen, nullptr);
    char banner[128] = "";
    ASSERT_NE(fgets(banner, sizeof banner, listen), nullptr);

    // Without mids the capture takes on those it hears advertised.
    Capture cap;
    ASSERT_TRUE(cap.start({"capture", "-i", "5000", "-w", file_}));
    ASSERT_TRUE(cap.wait_line("capturing as endpoint 5000 to " + file_));
    ASSERT_TRUE(cap.wait_line("subscribed to mid 1234"));

    // The senders listen long enough to hear the capture on a loaded
    // machine: one that missed it would not send to it.
    using testsupport::run_tool;
    EXPECT_EQ(run_tool(dmsctl(), {"send", "-i", "701", "-w", "3000", "-m", "1234", "by mid"}).status, 0);
    EXPECT_EQ(run_tool(dmsctl(), {"send", "-i", "702", "-x", "-e", "5000", "-m", "99", "de ad be ef 00 41"}).status, 0);
    EXPECT_EQ(run_tool(dmsctl(), {"log", "-i", "777", "-w", "3000", "-k", "0x42", "cam", "pushed record"}).status, 0);
    // A damaged datagram, sent as a foreign socket would: its last CRC byte
    // flipped.
    int raw = bustest::raw_socket(kRawPort);
    ASSERT_GE(raw, 0);
    const char bad[] = "bad crc";
    uint32_t bad_len = sizeof bad - 1;
    std::vector<uint8_t> d(16 + ((DMS_MSG_LEN(bad_len) + 3) & ~3u), 0);
    ASSERT_EQ(dms_pack_msg(d.data() + 16, kRawPort, kBadMid, bad, bad_len, kCaptureId), 0);
    d[16 + DMS_MSG_LEN(bad_len) - 1] ^= 0x01;
    nlmsghdr nh{};
    nh.nlmsg_len = DMS_MSG_LEN(bad_len);
    nh.nlmsg_pid = kRawPort;
    memcpy(d.data(), &nh, sizeof nh);
    ASSERT_EQ(bustest::raw_sendto(raw, d.data(), d.size(), kCaptureId, 0), ssize_t(d.size()));
    close(raw);

    // The file is flushed after each record: the last one sent shows when
    // the capture has them all.
    std::string text;
    for (time_t end = time(nullptr) + kWaitSeconds;
         (text = read_back(file_)).find("mid 4242") == std::string::npos && time(nullptr) < end;)
        usleep(50 * 1000);
    EXPECT_EQ(cap.stop(), 0);
    pclose(listen);
    double ended = realtime_now();

    std::vector<Line> lines;
    double last = 0;
    for (const std::string &s : split(text, '\n')) {
        Line l;
        ASSERT_TRUE(parse_line(s, &l)) << s;
        EXPECT_GE(l.time, started - 1) << s;
        EXPECT_LE(l.time, ended + 1) << s;
        EXPECT_GE(l.time, last) << "in the order received: " << s;
        last = l.time;
        lines.push_back(l);
    }
    // What was sent, in the order sent, among the rest of the discovery.
    struct Want {
        uint32_t src, dst, mid, len;
        const char *crc, *rest;
    };
    const Want kWant[] = {
        {kListenerId, kCaptureId, DMS_MID_ADVERTISE, 4, "ok", " payload d2 04 00 00"},
        {kByMidId, 0, DMS_MID_PROBE, 0, "ok", ""},
        {kByMidId, kCaptureId, kMid, 6, "ok", " payload 62 79 20 6d 69 64"},
        {kByMidId, 0, DMS_MID_LEAVE, 0, "ok", ""},
        {kByEndpointId, kCaptureId, kEndpointMid, 6, "ok", " payload de ad be ef 00 41"},
        {kLogId, kCaptureId, DMS_MID_PUSH_LOG, sizeof(dms_log_record), "ok",
         "level 2 code 0x00000042 cam: pushed record (from 777, 204 bytes)"},
        {kRawPort, kCaptureId, kBadMid, bad_len, "BAD", " payload 62 61 64 20 63 72 63"},
    };
    size_t at = 0;
    for (const Want &w : kWant) {
        SCOPED_TRACE("mid " + std::to_string(w.mid) + " from " + std::to_string(w.src));
        while (at < lines.size() && !(lines[at].src == w.src && lines[at].mid == w.mid)) ++at;
        ASSERT_LT(at, lines.size()) << text;
        const Line &l = lines[at];
        EXPECT_EQ(l.dst, w.dst);
        EXPECT_EQ(l.len, w.len);
        EXPECT_EQ(l.crc, w.crc);
        if (w.mid == DMS_MID_PUSH_LOG) {
            EXPECT_NE(l.rest.find(w.rest), std::string::npos) << l.rest;
        } else {
            EXPECT_EQ(l.rest, w.rest);
        }
    }

    // tshark with the dissector: a row per record with the same fields.
    std::string tshark = find_tshark();
    ASSERT_FALSE(tshark.empty()) << "tshark is not installed (scripts/packages/capture.txt)";
    // Its own settings apart from the user's.
    setenv("WIRESHARK_CONFIG_DIR", dir_.c_str(), 1);
    testsupport::ToolRun t = testsupport::run_tool(
        tshark, {"-X", std::string("lua_script:") + DMS_LUA, "-r", file_, "-T", "fields", "-E",
                 "separator=|", "-e", "frame.time_epoch", "-e", "dms.src", "-e", "dms.dst", "-e",
                 "dms.mid", "-e", "dms.len", "-e", "dms.crc.status", "-e", "dms.payload", "-e",
                 "dms.advertise.mid", "-e", "dms.log.level", "-e", "dms.log.code", "-e",
                 "dms.log.module", "-e", "dms.log.text"});
    ASSERT_EQ(t.status, 0) << t.err;
    // Running as root draws one warning line; anything else (a Lua error)
    // is a fault.
    std::string err;
    for (const std::string &s : split(t.err, '\n'))
        if (s.find("This could be dangerous") == std::string::npos)
            err += s + "\n";
    EXPECT_EQ(err, "");
    std::vector<std::string> rows = split(t.out, '\n');
    ASSERT_EQ(rows.size(), lines.size()) << t.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        std::vector<std::string> f = split(rows[i] + "|", '|');
        ASSERT_GE(f.size(), 12u);
        const Line &l = lines[i];
        EXPECT_NEAR(strtod(f[0].c_str(), nullptr), l.time, 2e-6);
        EXPECT_EQ(f[1], std::to_string(l.src));
        EXPECT_EQ(f[2], std::to_string(l.dst));
        EXPECT_EQ(f[3], std::to_string(l.mid));
        EXPECT_EQ(f[4], std::to_string(l.len));
        EXPECT_EQ(f[5], l.crc == "ok" ? "good" : "bad");
        if (l.mid == DMS_MID_PUSH_LOG) {
            EXPECT_EQ(f[8], "2");
            EXPECT_EQ(f[9], "0x00000042");
            EXPECT_EQ(f[10], "cam");
            EXPECT_EQ(f[11], "pushed record");
        } else {
            EXPECT_EQ(" payload " + spaced_hex(f[6]), l.len ? l.rest.substr(0, 9 + 47) : " payload ");
        }
        if (l.src == kListenerId && l.mid == DMS_MID_ADVERTISE) {
            EXPECT_EQ(f[7], "1234");
        }
    }
}

}  // namespace

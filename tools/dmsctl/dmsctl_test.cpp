// dmsctl end to end: each case starts a long-running side (logd, listen) with
// popen, waits for its banner, runs the short-lived side, and reads what the
// first one printed.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus_support.h"
#include "netlink_probe.h"
#include "run_tool.h"

namespace {

std::string dmsctl() { return testsupport::tool_path("dmsctl", DMSCTL_PATH); }

std::string line_of(FILE *f) {
    char buf[512];
    return fgets(buf, sizeof buf, f) ? std::string(buf) : std::string();
}

std::string rest_of(FILE *f) {
    std::string out, l;
    while (!(l = line_of(f)).empty()) out += l;
    pclose(f);
    return out;
}

int run(const std::string &args) {
    return system((dmsctl() + " " + args + " >/dev/null").c_str());
}

TEST(Dmsctl, LogCollectorPrintsRecords) {
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    FILE *logd = popen((dmsctl() + " logd -c 2 -t 20").c_str(), "r");
    ASSERT_NE(logd, nullptr);
    EXPECT_EQ(line_of(logd), "collecting log records as endpoint 5000\n");
    EXPECT_EQ(run("log -i 777 -k 0x42 cam 'pushed record'"), 0);
    EXPECT_EQ(run("log -d -l 1 cam 'below the threshold'"), 0);
    EXPECT_EQ(run("log -d -l 2 cam 'debug record'"), 0);
    std::string out = rest_of(logd);
    EXPECT_NE(out.find("level 2 code 0x00000042 cam: pushed record (from 777, "), std::string::npos)
        << "the sender's endpoint id, not its log socket's port:\n" << out;
    EXPECT_NE(out.find("code 0x00000000 cam: debug record (from "), std::string::npos) << out;
    EXPECT_EQ(out.find("below the threshold"), std::string::npos) << out;
    EXPECT_NE(out.find("204 bytes)"), std::string::npos) << out;
}

TEST(Dmsctl, ListenerPrintsWhatArrives) {
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    FILE *listen = popen((dmsctl() + " listen -i 700 -m 1234 -m 99 -c 2 -t 20").c_str(), "r");
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(line_of(listen), "listening as endpoint 700\n");
    EXPECT_EQ(run("send -i 701 -m 1234 'by mid'"), 0);
    EXPECT_EQ(run("send -i 702 -x -e 700 -m 99 'de ad be ef 00 41'"), 0);
    std::string out = rest_of(listen);
    EXPECT_NE(out.find("mid 1234 from 701 len 6\n  0000  62 79 20 6d 69 64"), std::string::npos)
        << out;
    EXPECT_NE(out.find("mid 99 from 702 len 6\n  0000  de ad be ef 00 41"), std::string::npos)
        << out;
    EXPECT_NE(out.find("|.....A|"), std::string::npos) << out;
    EXPECT_NE(run("send -m 1234"), 0);  // no data: usage
}

// A send that no endpoint receives is a failure the user sees, with one
// line saying why, and nothing goes out.
TEST(Dmsctl, ASendThatReachesNobodyFails) {
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    struct Case {
        std::vector<std::string> args;
        int status;  // 1: the bus said no; 2: refused before anything was sent
        const char *err;
    };
    const Case kCases[] = {
        {{"send", "-i", "710", "-w", "50", "-m", "4321", "nobody listens"}, 1, "no endpoint subscribes to mid 4321"},
        {{"send", "-i", "711", "-m", "3", "probe"}, 2, "mid 3 is reserved"},
        {{"send", "-i", "712", "-e", "700", "-m", "1", "advertise"}, 2, "mid 1 is reserved"},
        {{"send", "-i", "713", "-m", "30000", "local"}, 2, "mid 30000 is local"},
        {{"send", "-i", "714", "-e", "799", "-m", "99", "to an endpoint nobody holds"}, 1, "to endpoint 799 failed: bus: operation failed (-1)"},
        {{"log", "-i", "715", "-w", "50", "cam", "no collector"}, 1, "no log collector listens"},
        {{"listen", "-i", "716", "-m", "2", "-t", "1"}, 2, "mid 2 is reserved"},
        {{"listen", "-i", "717", "-m", "30000", "-t", "1"}, 2, "mid 30000 is local"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        testsupport::ToolRun r = testsupport::run_tool(dmsctl(), c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("sent mid"), std::string::npos) << r.out;
    }
}

// A subscriber that the sender knew but whose queue is full misses the
// message: the send fails and says how many of its subscribers it reached,
// while the one that reads gets it.
TEST(Dmsctl, ASendThatSomeSubscribersMissFails) {
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    constexpr uint32_t kMid = 4400;
    FILE *listen = popen((dmsctl() + " listen -i 720 -m 4400 -c 1 -t 20").c_str(), "r");
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(line_of(listen), "listening as endpoint 720\n");
    dms_handler *full = dms_create_handler(721);
    ASSERT_NE(full, nullptr);
    auto noop = [](dms_handler *, void *, uint32_t, uint32_t) { return 0; };
    ASSERT_EQ(dms_attach_event(full, kMid, noop), 0);
    int probes = bustest::raw_socket(729, 1u << (DMS_MID_PROBE - 1));
    ASSERT_GE(probes, 0);
    FILE *send = popen((dmsctl() + " send -i 722 -w 1500 -m 4400 'some miss it' 2>&1").c_str(), "r");
    ASSERT_NE(send, nullptr);
    // Once the sender's probe is out, answer it, then stop reading with a
    // full queue.
    ASSERT_TRUE(bustest::readable(probes, bustest::kWaitMs));
    bustest::pump_until(full, [] { return false; }, 100);
    bustest::fill_queue(721);
    std::string out = rest_of(send);
    EXPECT_NE(out.find("sending mid 4400 reached 1 of its 2 subscribers: "), std::string::npos)
        << out;
    EXPECT_EQ(out.find("sent mid"), std::string::npos) << out;
    EXPECT_NE(rest_of(listen).find("mid 4400 from 722 len 12"), std::string::npos);
    close(probes);
    dms_destroy_handler(full);
}

// send -r waits on its endpoint for the answer and prints it: text as it
// is, other bytes as a hex dump; no answer in time is a failure that says
// so. The answering endpoint replies with another mid, as services do.
int g_answered = 0;

int answer_with_mid_plus_one(dms_handler *h, void *payload, uint32_t len, uint32_t sender) {
    g_answered++;
    std::string in(static_cast<const char *>(payload), len);
    std::string out = in == "binary" ? std::string("\x01\x02ok", 4) : "pong to " + in;
    dms_sendto(h, dms_get_sockfd(h), 4501, out.data(), uint32_t(out.size()), sender);
    return 0;
}

TEST(Dmsctl, SendWaitsForTheReply) {
    std::string why;
    if (bustest::netlink_unusable(&why)) GTEST_SKIP() << why;
    dms_handler *service = dms_create_handler(730);
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(dms_attach_event(service, 4500, answer_with_mid_plus_one), 0);
    struct Case {
        const char *args;
        int status;
        const char *out;
    };
    const Case kCases[] = {
        {"send -i 731 -e 730 -m 4500 -r 5000 ping", 0,
         "sent mid 4500 (4 bytes) from 731\nreply mid 4501 from 730 len 12\n  pong to ping\n"},
        {"send -i 732 -w 1000 -m 4500 --reply 5000 subscribers", 0,
         "reply mid 4501 from 730 len 19\n  pong to subscribers\n"},
        {"send -i 733 -e 730 -m 4500 -r 5000 binary", 0,
         "reply mid 4501 from 730 len 4\n  0000  01 02 6f 6b"},
        {"send -i 734 -e 730 -m 4999 -r 300 unanswered", 1, ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args);
        FILE *send = popen((dmsctl() + " " + c.args + " 2>&1; echo status $?").c_str(), "r");
        ASSERT_NE(send, nullptr);
        int before = g_answered;
        // Until answered; a command nobody answers, for longer than its wait.
        bustest::pump_until(service, [&] { return g_answered > before; }, c.status ? 600 : bustest::kWaitMs);
        std::string out = rest_of(send);
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        EXPECT_NE(out.find("status " + std::to_string(c.status) + "\n"), std::string::npos) << out;
        if (c.status) {
            EXPECT_NE(out.find("no reply to mid 4999 within 300 ms"), std::string::npos) << out;
        }
    }
    dms_destroy_handler(service);
}

}  // namespace

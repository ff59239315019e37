// ptzd end to end, in a private network namespace: dnsmasq serves the
// collector's name, openssl s_server plays the collector with a certificate
// from the test CA, dmsctl sends the commands; ptzd drives the simulated
// module. Checked: each answer, the axes' positions after each move, the
// lines the collector receives, a patrol move refused outside the arming
// schedule, the reconnection after the collector restarts, and the end on
// SIGTERM (exit 0, no descriptor left open, no leak under ASan).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "dns_responder.h"
#include "netns.h"
#include "run_tool.h"
#include "tls_support.h"
#include "wait.h"

namespace {

const char kCollectorAddr[] = "10.77.0.1";
const char kDnsAddr[] = "10.77.0.53";
// The guest's collector, which names itself: its own DNS server.
const char kGuestCollectorAddr[] = "10.77.0.2";
const char kCollectorName[] = "camera.test";  // the test CA's server certificate names it
constexpr int kWaitMs = 20000;
// Down, then a back-off of at most a few seconds before the next attempt.
constexpr int kReconnectMs = 45000;

struct Collector {
    tls_test::Child peer;
    bool start(int port) {
        const tls_test::Certs &c = tls_test::certs();
        if (!peer.start({"openssl", "s_server", "-quiet", "-accept",
                         std::string(kCollectorAddr) + ":" + std::to_string(port), "-cert", c.server_pem,
                         "-key", c.server_key, "-tls1_2", "-cipher", "AES256-SHA256"}))
            return false;
        return testsupport::wait_for([&] { return tls_test::listening(port); }, kWaitMs);
    }
    void stop() {
        if (peer.pid > 0)
            kill(peer.pid, SIGTERM);
        peer.finish();
    }
};

class Ptzd : public ::testing::Test {
protected:
    static testsupport::Dnsmasq *dns;
    static void SetUpTestSuite() {
        ASSERT_TRUE(testsupport::in_private_netns());
        ASSERT_TRUE(testsupport::add_loopback_addr(kCollectorAddr));
        ASSERT_TRUE(testsupport::add_loopback_addr(kDnsAddr));
        ASSERT_TRUE(testsupport::add_loopback_addr(kGuestCollectorAddr));
        dns = new testsupport::Dnsmasq;
        ASSERT_TRUE(dns->start(kDnsAddr, {std::string("--host-record=") + kCollectorName + "," + kCollectorAddr}));
    }
    static void TearDownTestSuite() {
        delete dns;
        dns = nullptr;
    }

    tls_test::Child ptzd;
    std::string id;

    // A schedule file whose seven days all read `day`.
    static std::string schedule(const std::string &day) {
        std::string path = tls_test::temp_path("schedule-" + std::to_string(getpid()));
        std::string text = "# Monday to Sunday\n";
        for (int d = 0; d < 7; ++d)
            text += day + "\n";
        tls_test::write_file(path, text);
        return path;
    }

    void start(int endpoint, int port, const std::string &day) {
        id = std::to_string(endpoint);
        ASSERT_TRUE(ptzd.start({PTZD_PATH, "--sim", "--id", id, "--collector", kCollectorName, "--port",
                                std::to_string(port), "--ca", tls_test::certs().ca_pem, "--dns", kDnsAddr,
                                "--schedule", schedule(day), "--heartbeat", "1", "--preset", "2=300,80"}));
        ASSERT_TRUE(ptzd.wait_for("running", kWaitMs)) << ptzd.seen;
    }

    // The command's answer: the payload lines dmsctl printed.
    std::string command(int mid, const std::string &text) {
        testsupport::ToolRun r = testsupport::run_tool(
            DMSCTL_PATH, {"send", "-i", "777", "-e", id, "-m", std::to_string(mid), "-r", "10000", "--", text});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string want = "reply mid " + std::to_string(mid + 100) + " from " + id + " len ";
        size_t at = r.out.find(want);
        if (at == std::string::npos)
            return "(no reply) " + r.out + r.err;
        at = r.out.find("\n  ", at);
        return at == std::string::npos ? "" : r.out.substr(at + 3, r.out.find('\n', at + 3) - at - 3);
    }

    // The status answer once both axes are at rest.
    std::string at_rest() {
        std::string s;
        testsupport::wait_for([&] { return (s = command(4605, "")).find(" idle") != std::string::npos; }, kWaitMs);
        return s;
    }

    int stop(int sig = SIGTERM) {
        kill(ptzd.pid, sig);
        return ptzd.finish(kWaitMs);
    }
};
testsupport::Dnsmasq *Ptzd::dns = nullptr;

// Commands, positions and the collector's lines, with a schedule that is
// never armed: patrol moves are refused, the operator's are not. ptzd's log
// reaches the bus's log collector too.
TEST_F(Ptzd, CommandsMoveTheAxesAndTheCollectorHearsOfIt) {
    Collector collector;
    ASSERT_TRUE(collector.start(7101));
    tls_test::Child logd;
    ASSERT_TRUE(logd.start({DMSCTL_PATH, "logd", "-t", "120"}));
    ASSERT_TRUE(logd.wait_for("collecting log records", kWaitMs)) << logd.seen;
    start(4610, 7101, "");
    ASSERT_TRUE(collector.peer.wait_for("hello ptzd 4610\n", kWaitMs)) << ptzd.seen;
    struct Case {
        int mid;
        const char *text;
        const char *answer;
        const char *rest;      // the status once at rest ("": not waited for)
        const char *reported;  // the collector's line ("": none)
    };
    // x: 11946 steps over 0..350 degrees; y: 1024 over 0..90.
    const Case kCases[] = {
        {4601, "10 5", "ok moving to pan 10.0 tilt 5.0", "ok pan 10.0 tilt 5.0 steps 341 57 idle",
         "move pan 10.0 tilt 5.0\n"},
        {4602, "-2.5 10", "ok moving to pan 7.5 tilt 15.0", "ok pan 7.5 tilt 15.0 steps 256 171 idle",
         "move pan 7.5 tilt 15.0\n"},
        {4601, "- 45", "ok moving to pan 7.5 tilt 45.0", "ok pan 7.5 tilt 45.0 steps 256 512 idle",
         "move pan 7.5 tilt 45.0\n"},
        {4603, "2", "ok moving to pan 300.0 tilt 80.0", "ok pan 300.0 tilt 80.0 steps 10239 910 idle",
         "move pan 300.0 tilt 80.0\n"},
        {4602, "100 100", "ok moving to pan 350.0 tilt 90.0", "ok pan 350.0 tilt 90.0 steps 11946 1024 idle",
         "move pan 350.0 tilt 90.0\n"},
        {4601, "20 20 patrol", "refused patrol move: outside the arming schedule",
         "ok pan 350.0 tilt 90.0 steps 11946 1024 idle", ""},
        {4603, "2 patrol", "refused patrol move: outside the arming schedule", "", ""},
        {4601, "400 0", "error pan 400.0 is out of 0.0..350.0", "ok pan 350.0 tilt 90.0 steps 11946 1024 idle",
         ""},
        {4601, "ten 0", "error pan 'ten': not a number of degrees", "", ""},
        {4603, "9", "error preset '9' is not set (--preset N=PAN,TILT)", "", ""},
        {4601, "1", "error usage: PAN TILT [patrol] (degrees, '-' keeps an axis)", "", ""},
        {4604, "", "ok stopped at pan 350.0 tilt 90.0 steps 11946 1024", "", ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::to_string(c.mid) + " '" + c.text + "'");
        EXPECT_EQ(command(c.mid, c.text), c.answer);
        if (*c.rest) {
            EXPECT_EQ(at_rest(), c.rest);
        }
        if (*c.reported) {
            EXPECT_TRUE(collector.peer.wait_for(c.reported, kWaitMs)) << collector.peer.seen;
        }
    }
    EXPECT_TRUE(collector.peer.wait_for("heartbeat pan 350.0 tilt 90.0 idle\n", kWaitMs)) << collector.peer.seen;
    EXPECT_TRUE(ptzd.wait_for("patrol move from 777 refused outside the arming schedule", kWaitMs)) << ptzd.seen;
    EXPECT_TRUE(logd.wait_for("ptzd: moving to pan 10.0 tilt 5.0 for 777 (from 4610,", kWaitMs)) << logd.seen;
    EXPECT_TRUE(logd.wait_for("ptzd: patrol move from 777 refused outside the arming schedule (from 4610,", kWaitMs))
        << logd.seen;
    EXPECT_EQ(stop(), 0) << ptzd.seen;
    EXPECT_NE(ptzd.seen.find("ptzd: stopped\n"), std::string::npos) << ptzd.seen;
    EXPECT_EQ(ptzd.seen.find("left open"), std::string::npos) << ptzd.seen;
    collector.stop();
    kill(logd.pid, SIGTERM);
    logd.finish();
}

// An always-armed schedule lets patrol moves through; the collector goes
// away and comes back, and ptzd reconnects and goes on reporting; SIGINT
// ends it as SIGTERM does.
TEST_F(Ptzd, ReconnectsAfterTheCollectorRestarts) {
    Collector first;
    ASSERT_TRUE(first.start(7102));
    start(4620, 7102, "[\"0000-2400\"]");
    ASSERT_TRUE(first.peer.wait_for("hello ptzd 4620\n", kWaitMs)) << ptzd.seen;
    EXPECT_EQ(command(4601, "30 30 patrol"), "ok moving to pan 30.0 tilt 30.0");
    EXPECT_TRUE(first.peer.wait_for("move pan 30.0 tilt 30.0\n", kWaitMs)) << first.peer.seen;
    first.stop();
    ASSERT_TRUE(ptzd.wait_for("again in", kReconnectMs)) << ptzd.seen;
    Collector second;
    ASSERT_TRUE(second.start(7102));
    EXPECT_TRUE(second.peer.wait_for("hello ptzd 4620", kReconnectMs)) << ptzd.seen;
    EXPECT_EQ(command(4602, "10 -10 patrol"), "ok moving to pan 40.0 tilt 20.0");
    EXPECT_TRUE(second.peer.wait_for("move pan 40.0 tilt 20.0\n", kWaitMs)) << second.peer.seen;
    EXPECT_TRUE(second.peer.wait_for("heartbeat pan 40.0 tilt 20.0 idle\n", kWaitMs)) << second.peer.seen;
    EXPECT_EQ(stop(SIGINT), 0) << ptzd.seen;
    EXPECT_NE(ptzd.seen.find("ptzd: signal 2: stopping\n"), std::string::npos) << ptzd.seen;
    EXPECT_EQ(ptzd.seen.find("left open"), std::string::npos) << ptzd.seen;
    second.stop();
}

// The collector the ARM guest runs (on tls_server_new, answering DNS for
// its own name) takes ptzd's lines as s_server does.
TEST_F(Ptzd, ReportsToTheGuestsCollector) {
    const tls_test::Certs &c = tls_test::certs();
    tls_test::Child collector;
    ASSERT_TRUE(collector.start({COLLECTOR_PATH, kGuestCollectorAddr, "7103", c.server_key, c.server_pem, kCollectorName}));
    ASSERT_TRUE(collector.wait_for(std::string("listening on ") + kGuestCollectorAddr + ":7103\n", kWaitMs)) << collector.seen;
    id = "4630";
    ASSERT_TRUE(ptzd.start({PTZD_PATH, "--sim", "--id", id, "--collector", "camera.test", "--port", "7103",
                            "--ca", c.ca_pem, "--dns", kGuestCollectorAddr, "--heartbeat", "1"}));
    ASSERT_TRUE(ptzd.wait_for("running", kWaitMs)) << ptzd.seen;
    EXPECT_TRUE(collector.wait_for("hello ptzd 4630\n", kWaitMs)) << collector.seen << ptzd.seen;
    EXPECT_EQ(command(4601, "90 45"), "ok moving to pan 90.0 tilt 45.0");
    EXPECT_TRUE(collector.wait_for("move pan 90.0 tilt 45.0\n", kWaitMs)) << collector.seen;
    EXPECT_TRUE(collector.wait_for("heartbeat pan 90.0 tilt 45.0 idle\n", kWaitMs)) << collector.seen;
    EXPECT_EQ(stop(), 0) << ptzd.seen;
    kill(collector.pid, SIGTERM);
    collector.finish();
}

}  // namespace

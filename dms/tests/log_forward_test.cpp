// The log handler a camera installs first: every error line forwarded to the
// bus's log collector with msg_push_log. It runs on the thread that logged;
// reached from a line logged under a lock of the libraries (the bus's send
// and log locks are not recursive), it must neither hang nor lose the line.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "../../basalt/tests/loop_fixture.h"
#include "bus_support.h"
#include "tether.h"

namespace {

using bustest::knows;
using bustest::pump_until;

constexpr uint32_t kBoxId = 3101;
constexpr uint32_t kMid = 4242;
constexpr int kHangMs = 5000;
constexpr int kResolverWaitMs = 12000;  // past the resolver's 5 s of ticks

std::mutex g_lock;
std::vector<std::string> g_texts;

int collect(dms_handler *, void *p, uint32_t len, uint32_t) {
    dms_log_record rec{};
    memcpy(&rec, p, std::min<size_t>(len, sizeof rec));
    rec.text[sizeof rec.text - 1] = '\0';
    std::lock_guard<std::mutex> l(g_lock);
    g_texts.push_back(rec.text);
    return 0;
}

bool collected(const std::string &part) {
    std::lock_guard<std::mutex> l(g_lock);
    for (const std::string &t : g_texts)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

void forward(int level, const char *line, void *) {
    if (level <= BASALT_LOG_ERR)
        msg_push_log(0, "test", 0, "%s", line);
}

int nothing(dms_handler *, void *, uint32_t, uint32_t) { return 0; }

// Runs fn on a thread of its own and waits for it. A thread stuck on a bus
// lock leaves every later bus call stuck too, so the program ends there.
template <typename Fn>
bool returns(Fn fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn, done] {
        fn();
        *done = true;
    }).detach();
    if (testsupport::wait_for([&] { return done->load(); }, kHangMs))
        return true;
    fprintf(stderr, "%s: the logging thread hangs in its own log handler\n",
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fflush(stderr);
    _exit(1);
}

class LogForward : public looptest::LoopTest {
protected:
    static void SetUpTestSuite() {
        looptest::LoopTest::SetUpTestSuite();
        dns_list_init();
        tcp_connection_list_init();
    }
    void SetUp() override {
        SKIP_WITHOUT_NETLINK();
        ASSERT_EQ(msg_box_init(kBoxId), 0);
        box_ = g_msg_box_handler;
        collector_ = dms_create_handler(DMS_LOG_COLLECTOR_ID);
        ASSERT_NE(collector_, nullptr);
        ASSERT_EQ(dms_attach_event(collector_, DMS_MID_PUSH_LOG, collect), 0);
        ASSERT_TRUE(pump_until({box_, collector_},
                               [&] { return knows(box_, DMS_LOG_COLLECTOR_ID, DMS_MID_PUSH_LOG); }));
        basalt_set_log_handler(forward, nullptr);
    }
    void TearDown() override {
        basalt_set_log_handler(nullptr, nullptr);
        if (collector_) {
            dms_destroy_handler(collector_);
            pump_until(box_, [&] { return box_->neighbor_count == 0; });
        }
    }
    bool arrives(const std::string &part, int ms = bustest::kWaitMs) {
        return pump_until({box_, collector_}, [&] { return collected(part); }, ms);
    }
    dms_handler *box_ = nullptr;
    dms_handler *collector_ = nullptr;
};

TEST_F(LogForward, LineLoggedUnderTheBusSendLock) {
    ASSERT_EQ(dms_attach_event(box_, kMid, nothing), 0);
    // The second attach of the same pair is refused and logged under the
    // send lock that msg_push_log needs too.
    ASSERT_TRUE(returns([this] { EXPECT_EQ(dms_attach_event(box_, kMid, nothing), DMS_ERR_EXISTS); }));
    EXPECT_TRUE(arrives("exists"));
    dms_detach_event(box_, kMid, nothing);
}

TEST_F(LogForward, LineLoggedUnderTheBusLogLock) {
    // A log send through a socket that is not one: the failure is logged
    // under the log lock, which msg_push_log takes next.
    ASSERT_TRUE(returns([this] { EXPECT_NE(dms_log_sendto(box_, -1, 30000, "x", 1, 1), 0); }));
    EXPECT_TRUE(arrives("sendto"));
}

TEST_F(LogForward, LineLoggedInsideALoopCallback) {
    looptest::on_loop([] { basalt_log(BASALT_LOG_ERR, "from the loop\n"); });
    EXPECT_TRUE(arrives("from the loop"));
}

TEST_F(LogForward, LineLoggedInsideAResolverCallback) {
    // No server handler: the attempt fails inside the resolver's locks.
    auto resolved = [](uint32_t, void *) {};
    auto failed = [](void *, int code) { basalt_log(BASALT_LOG_ERR, "lookup failed %d\n", code); };
    ASSERT_TRUE(returns([&] { dns_query_start("camera.test", resolved, failed, nullptr); }));
    EXPECT_TRUE(arrives("lookup failed", kResolverWaitMs));
    dns_query_free("camera.test", resolved, failed, nullptr);
}

TEST_F(LogForward, LineLoggedInsideAConnectionCallback) {
    // The namespace has no route to this documentation address: connect
    // fails at once and on_error runs under the manager's locks.
    auto connected = [](tcp_connection *) {};
    auto failed = [](tcp_connection *c) {
        basalt_log(BASALT_LOG_ERR, "connection failed %d\n", static_cast<int>(c->err_code));
    };
    tcp_connection *c = tcp_connection_new("192.0.2.1", 9, 0, nullptr, connected, nullptr, failed, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(returns([c] { tcp_connection_start(c); }));
    EXPECT_TRUE(arrives("connection failed", kResolverWaitMs));
    looptest::on_loop([c] { tcp_connection_free(c); });
}

}  // namespace

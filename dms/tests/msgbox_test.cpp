// The message box: mid rules, debug filters, log records to the collector
// endpoint, bursts of receives and the event loop watching its socket.
#include <atomic>
#include <mutex>

#include "../../basalt/tests/loop_fixture.h"
#include "bus_support.h"

namespace {

using bustest::knows;
using bustest::pump_until;

constexpr uint32_t kBoxId = 3001;

struct Record {
    uint32_t mid, len;
    dms_log_record rec;
};
std::mutex g_lock;
std::vector<Record> g_records;
std::atomic<int> g_box_calls{0};

int collect(dms_handler *h, void *p, uint32_t len, uint32_t) {
    dms_msg_hdr hdr;
    memcpy(&hdr, h->recv_buf, sizeof hdr);
    Record r{hdr.mid, len, {}};
    memcpy(&r.rec, p, std::min<size_t>(len, sizeof r.rec));
    std::lock_guard<std::mutex> l(g_lock);
    g_records.push_back(r);
    return 0;
}

int box_cb(dms_handler *, void *, uint32_t, uint32_t) {
    g_box_calls++;
    return 0;
}

size_t records() {
    std::lock_guard<std::mutex> l(g_lock);
    return g_records.size();
}

TEST(MsgBoxBeforeInit, EverythingRefuses) {
    EXPECT_EQ(g_msg_box_handler, nullptr);
    EXPECT_EQ(msg_attach_handler(100, box_cb), -1);
    EXPECT_EQ(msg_detach_handler(100, box_cb), -1);
    EXPECT_EQ(msg_send(100, "x", 1), -1);
    EXPECT_EQ(msg_sendto(100, "x", 1, 5), -1);
    EXPECT_EQ(msg_get_fd(), -1);
    EXPECT_EQ(msg_recv_handler(3), -1);
    EXPECT_EQ(msg_set_debug_level(1), -1);
    EXPECT_EQ(msg_add_debug_keywords("k"), -1);
    EXPECT_EQ(msg_reset_debug_keywords(), -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(msg_debug(2, "m", 1, "text"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(msg_push_log(2, "m", 1, "text"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[msg_push_log()]:["), std::string::npos) << out;
    EXPECT_NE(out.find("]: msgbox: do not init ready.\n"), std::string::npos) << out;
}

class MsgBox : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NETLINK();
        ASSERT_EQ(msg_box_init(kBoxId), 0);
        box_ = g_msg_box_handler;
        ASSERT_NE(box_, nullptr);
        g_records.clear();
        g_box_calls = 0;
        msg_reset_debug_keywords();
        msg_set_debug_level(2);
    }
    void TearDown() override {
        for (dms_handler *h : hs_) dms_destroy_handler(h);
        // Let the box hear the leaves before the next test.
        if (box_) pump_until(box_, [&] { return box_->neighbor_count == 0; });
    }
    dms_handler *collector(std::vector<uint32_t> mids) {
        dms_handler *c = dms_create_handler(DMS_LOG_COLLECTOR_ID);
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        hs_.push_back(c);
        for (uint32_t m : mids) EXPECT_EQ(dms_attach_event(c, m, collect), 0);
        EXPECT_TRUE(pump_until({box_, c}, [&] {
            for (uint32_t m : mids)
                if (!knows(box_, DMS_LOG_COLLECTOR_ID, m)) return false;
            return box_->neighbor_count > 0;
        }));
        return c;
    }
    // Pumps both until n records have arrived at the collector.
    bool wait_records(dms_handler *c, size_t n) {
        return pump_until({box_, c}, [&] { return records() >= n; });
    }
    dms_handler *box_ = nullptr;
    std::vector<dms_handler *> hs_;
};

TEST_F(MsgBox, InitOnce) {
    EXPECT_EQ(msg_box_init(kBoxId + 1), 0);  // a box exists: nothing new
    EXPECT_EQ(g_msg_box_handler, box_);
    EXPECT_EQ(dms_get_uid(box_), int(kBoxId));
    EXPECT_EQ(msg_get_fd(), box_->fd);
}

TEST_F(MsgBox, MidRules) {
    struct Case {
        uint32_t mid;
        bool allowed;
    };
    for (Case c : {Case{0, false}, Case{20, false}, Case{32, false}, Case{33, true},
                   Case{12288, true}, Case{12289, false}, Case{20480, false}, Case{20481, true}}) {
        EXPECT_EQ(msg_attach_handler(c.mid, box_cb) == 0, c.allowed) << c.mid;
        EXPECT_EQ(msg_send(c.mid, "x", 1) == 0, c.allowed) << c.mid;
        EXPECT_EQ(msg_detach_handler(c.mid, box_cb) == 0, c.allowed) << c.mid;
    }
    // Local mids only to the box itself.
    EXPECT_EQ(msg_sendto(30000, "x", 1, kBoxId + 7), -1);
    ASSERT_EQ(msg_attach_handler(30000, box_cb), 0);
    EXPECT_EQ(msg_sendto(30000, "x", 1, kBoxId), 0);
    ASSERT_TRUE(pump_until(box_, [] { return g_box_calls == 1; }));
    EXPECT_EQ(msg_detach_handler(30000, box_cb), 0);
}

TEST_F(MsgBox, LevelsAndKeywords) {
    EXPECT_EQ(msg_set_debug_level(3), -1);
    EXPECT_EQ(msg_set_debug_level(-1), -1);
    for (int l : {0, 1, 2}) EXPECT_EQ(msg_set_debug_level(l), 0);
    EXPECT_EQ(msg_add_debug_keywords(nullptr), -1);
    EXPECT_EQ(msg_add_debug_keywords(""), -1);
    for (int i = 0; i < MSG_DEBUG_KEYWORDS; ++i)
        EXPECT_EQ(msg_add_debug_keywords(("kw" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(msg_add_debug_keywords("eleventh"), -1);
    EXPECT_EQ(msg_reset_debug_keywords(), 0);
    EXPECT_EQ(msg_add_debug_keywords("again"), 0);
}

TEST_F(MsgBox, DebugRecordsReachTheCollector) {
    dms_handler *c = collector({DMS_MID_DEBUG_LOG, DMS_MID_PUSH_LOG});
    ASSERT_NE(c, nullptr);
    // Below the threshold: nothing. The push afterwards marks the order.
    EXPECT_EQ(msg_debug(1, "cam", 7, "quiet %d", 1), 0);
    EXPECT_EQ(msg_debug(2, "cam", 0xDEADBEEF, "loud %d", 2), 0);
    ASSERT_TRUE(wait_records(c, 1));
    Record r = g_records[0];
    EXPECT_EQ(r.mid, 33u);
    EXPECT_EQ(r.len, 204u);
    EXPECT_EQ(r.rec.level, 2u);
    EXPECT_EQ(r.rec.code, 0xDEADBEEFu);
    EXPECT_STREQ(r.rec.module, "cam");
    EXPECT_STREQ(r.rec.text, "loud 2");
    uint32_t now = uint32_t(time(nullptr));
    EXPECT_LE(r.rec.time, now);
    EXPECT_GE(r.rec.time + 60, now);
    // The threshold is kept after a refused level.
    EXPECT_EQ(msg_set_debug_level(3), -1);
    EXPECT_EQ(msg_debug(1, "cam", 0, "still quiet"), 0);
    EXPECT_EQ(msg_push_log(0, "cam", 0, "marker"), 0);
    ASSERT_TRUE(wait_records(c, 2));
    EXPECT_EQ(g_records[1].mid, 34u);
    EXPECT_STREQ(g_records[1].rec.text, "marker");
    EXPECT_EQ(msg_debug(1, nullptr, 0, "x"), -1);
    EXPECT_EQ(msg_debug(2, "cam", 0, nullptr), -1);
    EXPECT_EQ(msg_push_log(2, nullptr, 0, "x"), -1);
}

TEST_F(MsgBox, KeywordFilter) {
    dms_handler *c = collector({DMS_MID_DEBUG_LOG, DMS_MID_PUSH_LOG});
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(msg_add_debug_keywords("motor"), 0);
    EXPECT_EQ(msg_debug(2, "m", 0, "lens moved"), 0);
    EXPECT_EQ(msg_debug(2, "m", 0, "motor moved"), 0);
    ASSERT_TRUE(wait_records(c, 1));
    EXPECT_STREQ(g_records[0].rec.text, "motor moved");
    EXPECT_EQ(msg_reset_debug_keywords(), 0);
    EXPECT_EQ(msg_debug(2, "m", 0, "lens moved"), 0);
    ASSERT_TRUE(wait_records(c, 2));
    EXPECT_STREQ(g_records[1].rec.text, "lens moved");
    // A 100-character keyword keeps its first 63.
    std::string kw(100, 'k');
    for (size_t i = 0; i < kw.size(); ++i) kw[i] = char('a' + i % 26);
    ASSERT_EQ(msg_add_debug_keywords(kw.c_str()), 0);
    EXPECT_EQ(msg_debug(2, "m", 0, "%s", kw.substr(0, 62).c_str()), 0);  // one short
    EXPECT_EQ(msg_debug(2, "m", 0, "<%s>", kw.substr(0, 63).c_str()), 0);
    ASSERT_TRUE(wait_records(c, 3));
    EXPECT_EQ(std::string(g_records[2].rec.text), "<" + kw.substr(0, 63) + ">");
    // Pushed logs ignore the filter.
    EXPECT_EQ(msg_push_log(0, "m", 0, "unfiltered"), 0);
    ASSERT_TRUE(wait_records(c, 4));
    EXPECT_STREQ(g_records[3].rec.text, "unfiltered");
}

TEST_F(MsgBox, RecordFieldsAreCut) {
    dms_handler *c = collector({DMS_MID_PUSH_LOG});
    ASSERT_NE(c, nullptr);
    std::string module(40, 'M'), text(300, 'T');
    EXPECT_EQ(msg_push_log(1, module.c_str(), 9, "%s", text.c_str()), 0);
    ASSERT_TRUE(wait_records(c, 1));
    const dms_log_record &r = g_records[0].rec;
    EXPECT_EQ(std::string(r.module), std::string(31, 'M'));
    EXPECT_EQ(std::string(r.text), std::string(158, 'T'));
    EXPECT_EQ(r.text[158], 0);
    EXPECT_EQ(r.text[159], 0);
}

// Only a neighbour subscribed to the mid makes a debug record go out.
TEST_F(MsgBox, NoDebugRecordWithoutSubscriber) {
    dms_handler *c = collector({DMS_MID_PUSH_LOG});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(msg_debug(2, "m", 0, "nobody listens"), 0);
    EXPECT_EQ(msg_push_log(2, "m", 0, "marker"), 0);
    ASSERT_TRUE(wait_records(c, 1));
    EXPECT_EQ(g_records[0].mid, 34u);
    EXPECT_EQ(records(), 1u);
}

// A collector that stops reading costs a log call no more than a failed
// non-blocking send: once a record has timed out, the next ones are dropped
// at once and counted, until one goes through again.
TEST_F(MsgBox, HungCollectorDropsRecordsAtOnce) {
    dms_handler *c = collector({DMS_MID_DEBUG_LOG});
    ASSERT_NE(c, nullptr);
    constexpr int kLines = 2000;
    // The time-out on every record would take about 20 s here; dropping
    // them takes milliseconds.
    constexpr int64_t kGenerousMs = 2500;
    uint32_t dropped_before = dms_log_dropped(box_);
    int64_t start = bustest::now_ms();
    testing::internal::CaptureStdout();
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(msg_debug(2, "cam", uint32_t(i), "line %d", i), 0);
    testing::internal::GetCapturedStdout();
    int64_t took = bustest::now_ms() - start;
    EXPECT_LT(took, kGenerousMs);
    uint32_t dropped = dms_log_dropped(box_) - dropped_before;
    EXPECT_GT(dropped, 0u);
    // The collector reads again: what it got and what was dropped are all lines.
    while (bustest::readable(c->fd, 100))
        while (dms_receive(c) != DMS_ERR_RECV) {
        }
    EXPECT_EQ(records() + dropped, size_t(kLines));
    size_t got = records();
    EXPECT_EQ(msg_debug(2, "cam", 0, "back"), 0);
    ASSERT_TRUE(wait_records(c, got + 1));
    EXPECT_STREQ(g_records[got].rec.text, "back");
    EXPECT_EQ(dms_log_dropped(box_) - dropped_before, dropped);
    EXPECT_EQ(dms_log_dropped(nullptr), 0u);
}

TEST_F(MsgBox, ReceiveBurstIsBounded) {
    ASSERT_EQ(msg_attach_handler(400, box_cb), 0);
    dms_handler *tx = dms_create_handler(3100);
    ASSERT_NE(tx, nullptr);
    hs_.push_back(tx);
    ASSERT_TRUE(pump_until({box_, tx}, [&] { return knows(tx, kBoxId, 400); }));
    testing::internal::CaptureStdout();
    EXPECT_EQ(msg_recv_handler(box_->fd + 100), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: msg_recv_handler: invalid fd.\n"),
              std::string::npos);
    for (int i = 0; i < 25; ++i) ASSERT_EQ(dms_send(tx, 400, &i, sizeof i), 0);
    ASSERT_TRUE(bustest::readable(box_->fd, bustest::kWaitMs));
    EXPECT_EQ(msg_recv_handler(msg_get_fd()), 0);
    EXPECT_EQ(g_box_calls.load(), 20);
    EXPECT_EQ(msg_recv_handler(msg_get_fd()), -6);  // the last five, then empty
    EXPECT_EQ(g_box_calls.load(), 25);
    EXPECT_EQ(msg_detach_handler(400, box_cb), 0);
}

// Last: the loop thread then lives on. The box's socket is one more watcher
// of the event loop, whose thread receives and dispatches.
void on_box_readable(int fd) { msg_recv_handler(fd); }

TEST_F(MsgBox, EventLoopWatchesTheBox) {
    looptest::start_loop_once();
    ASSERT_EQ(msg_attach_handler(410, box_cb), 0);
    dms_handler *tx = dms_create_handler(3200);
    ASSERT_NE(tx, nullptr);
    hs_.push_back(tx);
    int watcher = inet_add_socket(msg_get_fd(), on_box_readable, nullptr, nullptr);
    ASSERT_GE(watcher, 0);
    ASSERT_TRUE(pump_until(tx, [&] { return knows(tx, kBoxId, 410); }));
    for (int i = 0; i < 30; ++i) ASSERT_EQ(dms_send(tx, 410, &i, sizeof i), 0);
    EXPECT_TRUE(looptest::wait_for([] { return g_box_calls == 30; }));
    ASSERT_EQ(inet_del_socket(watcher), 0);
    // Leave the box to this thread again once the loop has let go of it.
    looptest::on_loop([] {});
    msg_detach_handler(410, box_cb);
    box_ = nullptr;  // the loop might still read: do not pump from here
}

}  // namespace

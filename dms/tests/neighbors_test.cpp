// The neighbour table against endpoints that misbehave: killed without a
// leave, forged from many ports, silent, or probing without end.
#include <sys/socket.h>

#include "bus_support.h"

namespace {

using bustest::knows;
using bustest::drain;
using bustest::in_batches;
using bustest::Peer;
using bustest::pump_until;
using bustest::raw_send_msg;
using bustest::raw_socket;

class Neighbors : public bustest::Endpoints {
protected:
    void SetUp() override { SKIP_WITHOUT_NETLINK(); }
    void TearDown() override {
        for (int s : socks_) close(s);
        Endpoints::TearDown();
    }
    int keep(int s) {
        EXPECT_GE(s, 0);
        if (s >= 0) socks_.push_back(s);
        return s;
    }
    // An endpoint that advertises mids from its own port and then neither
    // sends nor reads: its socket stays open.
    int forge_advertise(dms_handler *to, uint32_t port, std::vector<uint32_t> mids) {
        int s = keep(raw_socket(port));
        raw_send_msg(s, port, DMS_MID_ADVERTISE, mids.data(), uint32_t(mids.size() * 4), 0,
                     to->id);
        return s;
    }
    std::vector<int> socks_;
};

// A neighbour killed without a leave has no socket at its port any more:
// the first send that finds it so drops it, and that send, like every later
// one, succeeds, since every live subscriber got the message.
TEST_F(Neighbors, KilledNeighbourIsDroppedAtOnce) {
    constexpr uint32_t kMid = 310;
    dms_handler *me = make(3101);
    ASSERT_NE(me, nullptr);
    Peer live(3102, {kMid}), dead(3103, {kMid});
    ASSERT_EQ(live.next(), "ready");
    ASSERT_EQ(dead.next(), "ready");
    ASSERT_TRUE(pump_until(me, [&] { return knows(me, 3102, kMid) && knows(me, 3103, kMid); }));
    dead.kill_now();
    for (int i = 0; i < 10; ++i) {
        testing::internal::CaptureStdout();
        int rc = dms_send(me, kMid, "alive?", 6);
        int counted = dms_send_count(me, kMid, "counted", 7);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << "send " << i;
        EXPECT_EQ(counted, 1) << "send " << i;
        EXPECT_EQ(live.expect("got"), "got 310 3101 6 alive?");
        EXPECT_EQ(live.expect("got"), "got 310 3101 7 counted");
    }
    EXPECT_EQ(bustest::neighbor(me, 3103), nullptr);
    EXPECT_EQ(me->neighbor_count, 1);
}

// Advertisements from more ports than the table holds: it stops at its cap
// and keeps the neighbour it knew before.
TEST_F(Neighbors, TableStopsAtItsCap) {
    constexpr uint32_t kMid = 320;
    dms_handler *me = make(3201);
    ASSERT_NE(me, nullptr);
    Peer known(3202, {kMid});
    ASSERT_EQ(known.next(), "ready");
    ASSERT_TRUE(pump_until(me, [&] { return knows(me, 3202, kMid); }));
    constexpr int kForged = DMS_NEIGHBOR_MAX + 40;
    testing::internal::CaptureStdout();
    in_batches(me, kForged, [&](int i) {
        int s = raw_socket(0x10000 + uint32_t(i));
        uint32_t mid = 321;
        raw_send_msg(s, 0x10000 + uint32_t(i), DMS_MID_ADVERTISE, &mid, 4, 0, me->id);
        close(s);
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(me->neighbor_count, DMS_NEIGHBOR_MAX);
    EXPECT_TRUE(knows(me, 3202, kMid));
    EXPECT_NE(out.find("]: neighbor table full"), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(dms_send(me, kMid, "still", 5), 0);
    EXPECT_EQ(known.expect("got"), "got 320 3201 5 still");
}

// An entry that answers no probe (its socket open, nobody reading it) ages
// out; a neighbour that answers stays. The ageing period is shortened here.
TEST_F(Neighbors, SilentEntriesAgeOut) {
    constexpr uint32_t kMid = 330;
    dms_handler *me = make(3301);
    ASSERT_NE(me, nullptr);
    Peer live(3302, {kMid});
    ASSERT_EQ(live.next(), "ready");
    forge_advertise(me, 3303, {kMid});
    ASSERT_TRUE(pump_until(me, [&] { return knows(me, 3302, kMid) && knows(me, 3303, kMid); }));
    me->age_period_us = 20000;
    me->next_age_us = 0;
    testing::internal::CaptureStdout();
    bool aged = pump_until(me, [&] {
        dms_send(me, 331, "tick", 4);  // nobody's mid: sends drive the ageing too
        return bustest::neighbor(me, 3303) == nullptr;
    });
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(aged);
    EXPECT_TRUE(knows(me, 3302, kMid));
    EXPECT_EQ(dms_send(me, kMid, "kept", 4), 0);
    EXPECT_EQ(live.expect("got"), "got 330 3301 4 kept");
}

// Datagrams of the bus's kind that wait at raw socket s, by mid.
int count_mid(int s, uint32_t mid) {
    int n = 0;
    uint8_t buf[16 + DMS_MAX_MSG_LEN];
    for (ssize_t r; (r = recv(s, buf, sizeof buf, MSG_DONTWAIT)) >= 16 + DMS_HDR_LEN;) {
        dms_msg_hdr hdr;
        memcpy(&hdr, buf + 16, sizeof hdr);
        n += hdr.mid == mid;
    }
    return n;
}

// A flood of probes from one port gets a bounded number of answers; another
// endpoint's first probe is answered at once all the same, so a newcomer is
// still discovered at once.
TEST_F(Neighbors, ProbeAnswersAreBoundedPerSender) {
    dms_handler *me = make(3401);
    ASSERT_NE(me, nullptr);
    auto noop = [](dms_handler *, void *, uint32_t, uint32_t) { return 0; };
    ASSERT_EQ(dms_attach_event(me, 340, noop), 0);
    int flood = keep(raw_socket(3402));
    int big = 4 << 20;
    setsockopt(flood, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    constexpr int kProbes = 1000;
    int64_t t0 = bustest::now_ms();
    in_batches(me, kProbes, [&](int) {
        raw_send_msg(flood, 3402, DMS_MID_PROBE, nullptr, 0, me->id, me->id);
    });
    double seconds = double(bustest::now_ms() - t0 + 1) / 1000.0;
    int answers = count_mid(flood, DMS_MID_ADVERTISE);
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, DMS_PROBE_ANSWER_BURST + int(DMS_PROBE_ANSWERS_PER_SEC * seconds) + 1)
        << "in " << seconds << " s";
    int newcomer = keep(raw_socket(3403));
    raw_send_msg(newcomer, 3403, DMS_MID_PROBE, nullptr, 0, me->id, me->id);
    ASSERT_TRUE(bustest::readable(me->fd, bustest::kWaitMs));
    drain(me);
    ASSERT_TRUE(bustest::readable(newcomer, bustest::kWaitMs));
    EXPECT_EQ(count_mid(newcomer, DMS_MID_ADVERTISE), 1);
}

}  // namespace

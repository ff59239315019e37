// Endpoints in separate processes on real netlink sockets: discovery,
// routing, leave, local mids, subscriptions and dispatch.
#include <atomic>
#include <mutex>
#include <thread>

#include "bus_support.h"

namespace {

using bustest::knows;
using bustest::Peer;
using bustest::pump_until;

// What the parent's callbacks saw, in order.
struct Seen {
    std::string tag;
    uint32_t mid, from;
    std::string text;
};
std::mutex g_seen_lock;
std::vector<Seen> g_seen;

uint32_t mid_in_dispatch(dms_handler *h) {
    dms_msg_hdr hdr;
    memcpy(&hdr, h->recv_buf, sizeof hdr);
    return hdr.mid;
}

void record(const char *tag, dms_handler *h, void *p, uint32_t len, uint32_t from) {
    std::lock_guard<std::mutex> l(g_seen_lock);
    g_seen.push_back({tag, mid_in_dispatch(h), from, std::string(static_cast<char *>(p), len)});
}
int cb_a(dms_handler *h, void *p, uint32_t len, uint32_t from) {
    record("a", h, p, len, from);
    return 0;
}
int cb_b(dms_handler *h, void *p, uint32_t len, uint32_t from) {
    record("b", h, p, len, from);
    return 0;
}
size_t seen_count() {
    std::lock_guard<std::mutex> l(g_seen_lock);
    return g_seen.size();
}

class Bus : public bustest::Endpoints {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NETLINK();
        g_seen.clear();
    }
};

TEST_F(Bus, CreationState) {
    dms_handler *h = make(1000);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->groups, 7u);  // probe, advertise and leave groups
    EXPECT_EQ(h->event_count, 3);
    EXPECT_EQ(dms_get_uid(h), 1000);
    EXPECT_EQ(dms_get_sockfd(h), h->fd);
    EXPECT_EQ(dms_get_log_sockfd(h), h->log_fd);
    // The send-only sockets hold ports of their own, outside the endpoint
    // ids (and so outside the process ids the kernel would pick first).
    for (auto [sock, port] : {std::pair<int, uint32_t>{h->ls_fd, 0x80000000u | 2000u},
                              std::pair<int, uint32_t>{h->log_fd, 0x80000000u | 2001u}}) {
        sockaddr_nl a{};
        socklen_t l = sizeof a;
        ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&a), &l), 0);
        EXPECT_EQ(a.nl_pid, port);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_get_uid(nullptr), -2);
    EXPECT_EQ(dms_get_sockfd(nullptr), -2);
    EXPECT_EQ(dms_get_log_sockfd(nullptr), -2);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: params sanity check failed.\n"),
              std::string::npos);
    // The id is bound: a second endpoint cannot have it, and the failed one
    // announces nothing (no advertise, probe or leave).
    int watch = bustest::raw_socket(1099, 7);
    ASSERT_GE(watch, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_create_handler(1000), nullptr);
    EXPECT_EQ(dms_create_handler(0), nullptr);
    testing::internal::GetCapturedStdout();
    char junk[64];
    EXPECT_EQ(recv(watch, junk, sizeof junk, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(watch);
    // Reserved mids belong to creation only.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_attach_event(h, 20, cb_a), -12);
    EXPECT_EQ(dms_attach_event(h, 0, cb_a), -12);
    EXPECT_EQ(dms_detach_event(h, 2, dms_delete_neighbor), -12);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: mid 20 is reserved.\n"),
              std::string::npos);
    EXPECT_EQ(dms_attach_event(h, 100, nullptr), -2);
    EXPECT_EQ(dms_attach_event(nullptr, 100, cb_a), -2);
    EXPECT_EQ(dms_send(nullptr, 100, "x", 1), -2);
    EXPECT_EQ(dms_sendto(nullptr, 0, 100, "x", 1, 1), -2);
    EXPECT_EQ(dms_receive(nullptr), -2);
    std::vector<uint8_t> big(DMS_MAX_PAYLOAD + 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_send(h, 100, big.data(), uint32_t(big.size())), -7);
    EXPECT_EQ(dms_sendto(h, h->fd, 100, big.data(), uint32_t(big.size()), 1), -7);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: mlen 8193 is longer than 8192"),
              std::string::npos);
    EXPECT_EQ(dms_receive(h), -6);  // nothing waiting
}

// Discovery both ways: an endpoint that starts later learns the earlier ones
// from its probe; the earlier ones learn it from its advertise.
TEST_F(Bus, DiscoveryAndRoutingByMid) {
    Peer early(1102, {200});
    ASSERT_EQ(early.next(), "ready");
    dms_handler *me = make(1101);
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(dms_attach_event(me, 100, cb_a), 0);
    EXPECT_TRUE(pump_until(me, [&] { return knows(me, 1102, 200); })) << "probe answer";
    Peer late(1103, {300});
    ASSERT_EQ(late.next(), "ready");
    EXPECT_TRUE(pump_until(me, [&] { return knows(me, 1103, 300); })) << "advertise";

    // By mid: only the subscriber gets it, with our id as sender.
    ASSERT_EQ(dms_send(me, 300, "to-late", 7), 0);
    EXPECT_EQ(late.expect("got"), "got 300 1101 7 to-late");
    late.command("send 100 back");
    EXPECT_EQ(late.expect("sent"), "sent 0");
    ASSERT_TRUE(pump_until(me, [] { return seen_count() == 1; }));
    EXPECT_EQ(g_seen[0].mid, 100u);
    EXPECT_EQ(g_seen[0].from, 1103u);
    EXPECT_EQ(g_seen[0].text, "back");
    // By endpoint: whatever it subscribed.
    early.command("sendto 1103 300 direct");
    EXPECT_EQ(early.expect("sent"), "sent 0");
    EXPECT_EQ(late.expect("got"), "got 300 1102 6 direct");
    // A mid nobody subscribes to goes nowhere and is no failure.
    EXPECT_EQ(dms_send(me, 555, "none", 4), 0);
}

TEST_F(Bus, LeaveStopsAddressing) {
    dms_handler *me = make(1201);
    ASSERT_NE(me, nullptr);
    {
        Peer p(1202, {210});
        ASSERT_EQ(p.next(), "ready");
        ASSERT_TRUE(pump_until(me, [&] { return knows(me, 1202, 210); }));
        EXPECT_EQ(dms_send(me, 210, "hi", 2), 0);
        EXPECT_EQ(p.expect("got"), "got 210 1201 2 hi");
        p.command("quit");
        EXPECT_EQ(p.wait_exit(), 0);
    }
    ASSERT_TRUE(pump_until(me, [&] { return me->neighbor_count == 0; }));
    // Had it still been addressed, the send to its dead port would fail.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_send(me, 210, "hi", 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A leave from an endpoint nobody knew changes nothing.
    EXPECT_EQ(dms_delete_neighbor(me, nullptr, 0, 424242), -1);
}

// A socket bound to port that reads nothing and whose queue is full: a
// neighbour that is alive but cannot take a message.
int full_socket(uint32_t port) {
    int s = bustest::raw_socket(port);
    int small = 1;  // the kernel's minimum
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    bustest::fill_queue(port);
    return s;
}

// A failed send to one neighbour does not end the round: older ones are
// served too, and the loss is reported (DMS_ERR_NOBODY when it was the only
// subscriber). After a few failures in a row the neighbour is left out
// (still reported) until it is heard from again.
TEST_F(Bus, FailedSendFinishesTheRound) {
    dms_handler *me = make(1251);
    ASSERT_NE(me, nullptr);
    int full = full_socket(1259);
    ASSERT_GE(full, 0);
    uint32_t mid = 215;
    ASSERT_EQ(dms_advertise_cb(me, &mid, 4, 1259), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_send(me, 215, "alone", 5), DMS_ERR_NOBODY);
    EXPECT_EQ(dms_send_count(me, 215, "alone", 5), DMS_ERR_NOBODY);
    testing::internal::GetCapturedStdout();
    Peer p(1252, {215});
    ASSERT_EQ(p.next(), "ready");
    ASSERT_TRUE(pump_until(me, [&] { return knows(me, 1252, 215); }));
    ASSERT_EQ(dms_delete_neighbor(me, nullptr, 0, 1259), 0);
    ASSERT_EQ(dms_advertise_cb(me, &mid, 4, 1259), 0);  // the newest now
    ASSERT_EQ(reinterpret_cast<dms_neighbor *>(me->neighbors.next)->id, 1259u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_send(me, 215, "lost", 4), DMS_ERR_PARTIAL);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: sendto error: "), std::string::npos);
    EXPECT_EQ(p.expect("got"), "got 215 1251 4 lost");
    for (int i = 0; i < 5; ++i) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dms_send(me, 215, "more", 4), DMS_ERR_PARTIAL);
        EXPECT_EQ(dms_send_count(me, 215, "more", 4), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.expect("got"), "got 215 1251 4 more");
        EXPECT_EQ(p.expect("got"), "got 215 1251 4 more");
    }
    ASSERT_EQ(dms_delete_neighbor(me, nullptr, 0, 1259), 0);
    EXPECT_EQ(dms_send(me, 215, "next", 4), 0);
    EXPECT_EQ(p.expect("got"), "got 215 1251 4 next");
    close(full);
}

// A subscriber that stops reading costs the others nothing, whichever of the
// two is newer in the sender's table: the healthy one receives every
// message, and the sender does not wait out the send time-out on each one.
std::atomic<int> g_healthy_got{0};
std::atomic<int> g_hung_last{-2};
int healthy_cb(dms_handler *, void *, uint32_t, uint32_t) {
    g_healthy_got++;
    return 0;
}
int hung_cb(dms_handler *, void *p, uint32_t len, uint32_t) {
    int v = -2;
    if (len == sizeof v) memcpy(&v, p, sizeof v);
    g_hung_last = v;
    return 0;
}

TEST_F(Bus, SilentSubscriberDoesNotSilenceOthers) {
    constexpr uint32_t kMid = 296;
    constexpr int kMessages = 1000;
    // Far above the few time-outs the mended round pays, far below the
    // time-out on every send (10 s for these messages).
    constexpr int64_t kGenerousMs = 2500;
    constexpr int kMarker = -1;
    constexpr int kBatch = 50;
    for (bool hung_newer : {false, true}) {
        SCOPED_TRACE(hung_newer ? "hung subscriber newer" : "hung subscriber older");
        uint32_t base = hung_newer ? 2220 : 2210;
        g_healthy_got = 0;
        g_hung_last = -2;
        dms_handler *tx = make(base);
        dms_handler *older = make(base + 1);
        ASSERT_TRUE(tx && older);
        ASSERT_TRUE(pump_until({tx, older}, [&] { return bustest::neighbor(tx, base + 1); }));
        dms_handler *newer = make(base + 2);
        ASSERT_NE(newer, nullptr);
        dms_handler *hung = hung_newer ? newer : older;
        dms_handler *healthy = hung_newer ? older : newer;
        ASSERT_EQ(dms_attach_event(hung, kMid, hung_cb), 0);
        ASSERT_EQ(dms_attach_event(healthy, kMid, healthy_cb), 0);
        ASSERT_TRUE(pump_until({tx, older, newer},
                               [&] { return knows(tx, base + 1, kMid) && knows(tx, base + 2, kMid); }));
        ASSERT_EQ(reinterpret_cast<dms_neighbor *>(tx->neighbors.next)->id, base + 2);

        std::thread rx([&] { pump_until(healthy, [] { return g_healthy_got == kMessages; }); });
        int failed = 0;
        std::chrono::steady_clock::duration sending{};
        int64_t deadline = bustest::now_ms() + bustest::kWaitMs;
        testing::internal::CaptureStdout();
        for (int i = 0; i < kMessages; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            failed += dms_send(tx, kMid, &i, sizeof i) != 0;
            sending += std::chrono::steady_clock::now() - t0;
            // The healthy one keeps up (a burst that overflows it is not
            // this test's subject); the hung one's queue fills all the same.
            if ((i + 1) % kBatch == 0)
                while (g_healthy_got < i + 1 && bustest::now_ms() < deadline) usleep(100);
        }
        testing::internal::GetCapturedStdout();
        rx.join();
        EXPECT_EQ(g_healthy_got.load(), kMessages);
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(sending).count(),
                  kGenerousMs);
        EXPECT_GT(failed, 0) << "the hung subscriber's losses are reported";

        // Once it reads again and answers the probe, it is served again.
        bool served = false;
        for (int64_t end = bustest::now_ms() + bustest::kWaitMs; !served && bustest::now_ms() < end;) {
            testing::internal::CaptureStdout();
            dms_send(tx, kMid, &kMarker, sizeof kMarker);
            pump_until({tx, hung, healthy}, [] { return g_hung_last == kMarker; }, 20);
            testing::internal::GetCapturedStdout();
            served = g_hung_last == kMarker;
        }
        EXPECT_TRUE(served);
        EXPECT_EQ(dms_send(tx, kMid, &kMarker, sizeof kMarker), 0);
    }
}

// A sender subscribed to its own mid that stops receiving fills its own
// queue: its neighbours are served all the same, and the sends say that one
// subscriber (itself) was missed.
std::atomic<int> g_neighbour_got{0};
int neighbour_cb(dms_handler *, void *, uint32_t, uint32_t) {
    g_neighbour_got++;
    return 0;
}

TEST_F(Bus, SelfSubscribedSenderThatStopsReadingServesOthers) {
    constexpr uint32_t kMid = 297;
    constexpr int kMessages = 300, kBatch = 20;
    g_neighbour_got = 0;
    dms_handler *tx = make(2231), *rx = make(2232);
    ASSERT_TRUE(tx && rx);
    ASSERT_EQ(dms_attach_event(tx, kMid, cb_a), 0);
    ASSERT_EQ(dms_attach_event(rx, kMid, neighbour_cb), 0);
    ASSERT_TRUE(pump_until({tx, rx}, [&] { return knows(tx, 2232, kMid); }));
    std::vector<uint8_t> payload(2048, 0x5a);
    int partial = 0, other = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < kMessages; ++i) {  // tx never receives from here on
        int rc = dms_send(tx, kMid, payload.data(), uint32_t(payload.size()));
        partial += rc == DMS_ERR_PARTIAL;
        other += rc != 0 && rc != DMS_ERR_PARTIAL;
        if ((i + 1) % kBatch == 0)
            pump_until(rx, [&] { return g_neighbour_got >= i + 1; });
    }
    testing::internal::GetCapturedStdout();
    pump_until(rx, [&] { return g_neighbour_got >= kMessages; });
    EXPECT_EQ(g_neighbour_got.load(), kMessages);
    EXPECT_GT(partial, 0) << "the sender's own losses are reported";
    EXPECT_EQ(other, 0);
}

// Mids above 20480 never leave the sending handler, even when another
// endpoint subscribed to the same mid.
TEST_F(Bus, LocalMidOnlyToSender) {
    dms_handler *me = make(1301);
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(dms_attach_event(me, 30000, cb_a), 0);
    Peer p(1302, {30000, 220});
    ASSERT_EQ(p.next(), "ready");
    ASSERT_TRUE(pump_until(me, [&] { return knows(me, 1302, 220); }));
    ASSERT_TRUE(knows(me, 1302, 30000));  // it did advertise it
    ASSERT_EQ(dms_send(me, 30000, "local", 5), 0);
    ASSERT_TRUE(pump_until(me, [] { return seen_count() == 1; }));
    EXPECT_EQ(g_seen[0].text, "local");
    EXPECT_EQ(g_seen[0].mid, 30000u);
    EXPECT_EQ(g_seen[0].from, 0x80000000u | (1301u << 1));  // from the local-send socket
    // Datagrams to one socket keep their order: the marker comes after
    // anything the local send might have delivered there.
    ASSERT_EQ(dms_send(me, 220, "marker", 6), 0);
    std::vector<std::string> before;
    EXPECT_EQ(p.expect("got 220", &before), "got 220 1301 6 marker");
    EXPECT_TRUE(before.empty()) << before[0];
    // A local mid the sender does not subscribe to goes nowhere.
    ASSERT_EQ(dms_detach_event(me, 30000, cb_a), 0);
    EXPECT_EQ(dms_send(me, 30000, "gone", 4), 0);
}

TEST_F(Bus, SeveralCallbacksNewestFirst) {
    dms_handler *me = make(1401);
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(dms_attach_event(me, 230, cb_a), 0);
    ASSERT_EQ(dms_attach_event(me, 230, cb_b), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_attach_event(me, 230, cb_a), -3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: callback for mid(230) exists.\n"),
              std::string::npos);
    EXPECT_EQ(me->event_count, 5);
    Peer p(1402, {});
    ASSERT_EQ(p.next(), "ready");
    p.command("sendto 1401 230 twice");
    EXPECT_EQ(p.expect("sent"), "sent 0");
    ASSERT_TRUE(pump_until(me, [] { return seen_count() == 2; }));
    EXPECT_EQ(g_seen[0].tag, "b");
    EXPECT_EQ(g_seen[1].tag, "a");
    // Detaching one leaves the other; an unknown pair is reported, not failed.
    ASSERT_EQ(dms_detach_event(me, 230, cb_b), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_detach_event(me, 230, cb_b), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: handler->id[1401] msg[230] handler["),
              std::string::npos);
    p.command("sendto 1401 230 once");
    ASSERT_TRUE(pump_until(me, [] { return seen_count() == 3; }));
    EXPECT_EQ(g_seen[2].tag, "a");
}

// A callback may send; the peer's callback answers inside its dispatch.
TEST_F(Bus, CallbackThatSends) {
    dms_handler *me = make(1501);
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(dms_attach_event(me, 241, cb_a), 0);
    Peer p(1502, {});
    ASSERT_EQ(p.next(), "ready");
    p.command("echo 240 241");
    EXPECT_EQ(p.expect("attached"), "attached 0");
    ASSERT_TRUE(pump_until(me, [&] { return knows(me, 1502, 240); }));
    ASSERT_EQ(dms_send(me, 240, "ping", 4), 0);
    EXPECT_EQ(p.expect("sent"), "sent 0");
    ASSERT_TRUE(pump_until(me, [] { return seen_count() == 1; }));
    EXPECT_EQ(g_seen[0].text, "ping");
    EXPECT_EQ(g_seen[0].from, 1502u);
}

// Detach of a busy callback waits until it has returned.
std::atomic<bool> g_in_slow{false}, g_release_slow{false};
int slow_cb(dms_handler *, void *, uint32_t, uint32_t) {
    g_in_slow = true;
    while (!g_release_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST_F(Bus, DetachWaitsForBusyCallback) {
    g_in_slow = false;
    g_release_slow = false;
    dms_handler *rx = make(1601), *tx = make(1602);
    ASSERT_TRUE(rx && tx);
    ASSERT_EQ(dms_attach_event(rx, 250, slow_cb), 0);
    ASSERT_TRUE(pump_until({rx, tx}, [&] { return knows(tx, 1601, 250); }));
    ASSERT_EQ(dms_send(tx, 250, "slow", 4), 0);
    std::thread receiver([&] { pump_until(rx, [] { return g_in_slow.load(); }); });
    ASSERT_TRUE(bustest::pump_until(std::vector<dms_handler *>{}, [] { return g_in_slow.load(); }));
    std::atomic<bool> detached{false};
    std::thread detacher([&] {
        dms_detach_event(rx, 250, slow_cb);
        detached = true;
    });
    // Still inside the callback: the detach must not have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(detached.load());
    g_release_slow = true;
    receiver.join();
    detacher.join();
    EXPECT_TRUE(detached.load());
    EXPECT_EQ(rx->event_count, 3);
}

// A callback that detaches itself neither deadlocks nor leaks; the entry is
// gone once its dispatch returns.
std::atomic<int> g_self_calls{0};
int self_detaching_cb(dms_handler *h, void *, uint32_t, uint32_t) {
    g_self_calls++;
    return dms_detach_event(h, 260, self_detaching_cb);
}

TEST_F(Bus, CallbackDetachesItself) {
    g_self_calls = 0;
    dms_handler *rx = make(1701), *tx = make(1702);
    ASSERT_TRUE(rx && tx);
    ASSERT_EQ(dms_attach_event(rx, 260, self_detaching_cb), 0);
    ASSERT_EQ(dms_attach_event(rx, 260, cb_a), 0);  // a neighbour entry survives it
    ASSERT_TRUE(pump_until({rx, tx}, [&] { return knows(tx, 1701, 260); }));
    ASSERT_EQ(dms_sendto(tx, tx->fd, 260, "one", 3, 1701), 0);
    ASSERT_EQ(dms_sendto(tx, tx->fd, 260, "two", 3, 1701), 0);
    ASSERT_TRUE(pump_until(rx, [] { return seen_count() == 2; }));
    EXPECT_EQ(g_self_calls.load(), 1);
    EXPECT_EQ(rx->event_count, 4);
    int entries = 0;
    for (list_head *p = rx->events.next; p != &rx->events; p = p->next) entries++;
    EXPECT_EQ(entries, 4);
}

// Any thread may send while one receives: senders by mid, direct senders and
// log senders share one handler's buffers and locks.
std::atomic<int> g_counted{0};
int count_cb(dms_handler *, void *, uint32_t, uint32_t) {
    g_counted++;
    return 0;
}

TEST_F(Bus, ConcurrentSendersOneReceiver) {
    g_counted = 0;
    dms_handler *rx = make(2101), *tx = make(2102);
    ASSERT_TRUE(rx && tx);
    ASSERT_EQ(dms_attach_event(rx, 290, count_cb), 0);
    ASSERT_EQ(dms_attach_event(rx, 291, count_cb), 0);
    ASSERT_TRUE(pump_until({rx, tx}, [&] { return knows(tx, 2101, 291); }));
    constexpr int kThreads = 4, kEach = 50;
    // A receiver starved by a loaded machine must not see its queue
    // overflow (the sends do not wait for room): senders keep at most this
    // many messages in flight.
    constexpr int kInFlight = 60;
    std::atomic<int> failures{0}, sent{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        pump_until(rx, [&] { return done.load() && g_counted == 3 * kThreads * kEach; });
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int64_t end = bustest::now_ms() + bustest::kWaitMs;
                while (sent - g_counted > kInFlight && bustest::now_ms() < end) usleep(100);
                sent += 3;
                int v = t * 1000 + i;
                failures += dms_send(tx, 290, &v, sizeof v) != 0;
                failures += dms_sendto(tx, tx->fd, 290, &v, sizeof v, 2101) != 0;
                failures += dms_log_sendto(tx, tx->log_fd, 291, &v, sizeof v, 2101) != 0;
            }
        });
    }
    for (std::thread &s : senders) s.join();
    done = true;
    receiver.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(g_counted.load(), 3 * kThreads * kEach);
}

// Advertise payloads as they arrive from the wire.
TEST(BusAdvertise, PayloadParsing) {
    dms_handler *h = dms_handler_alloc(1801);
    ASSERT_NE(h, nullptr);
    uint8_t six[6] = {0x2C, 0x01, 0, 0, 0xFF, 0xFF};  // one mid (300) and 2 stray bytes
    EXPECT_EQ(dms_advertise_cb(h, six, 6, 77), 0);
    ASSERT_EQ(h->neighbor_count, 1);
    EXPECT_EQ(bustest::neighbor(h, 77)->mid_count, 1u);
    EXPECT_TRUE(knows(h, 77, 300));
    uint32_t with_zero[3] = {301, 0, 302};
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_advertise_cb(h, with_zero, 12, 77), -8);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "]: dms_advertise_cb():Add neighbor failed, invalid format.\n"),
              std::string::npos);
    EXPECT_TRUE(knows(h, 77, 300));  // unchanged
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_advertise_cb(h, six, 3, 77), -2);
    EXPECT_EQ(dms_advertise_cb(h, nullptr, 8, 77), -2);
    EXPECT_EQ(dms_neighbor_find_mid(nullptr, 300), 0);
    EXPECT_EQ(dms_neighbor_find_mid(bustest::neighbor(h, 77), 0), 0);
    testing::internal::GetCapturedStdout();
    // A later advertise replaces the list; a new sender goes first.
    uint32_t two[2] = {400, 401};
    EXPECT_EQ(dms_advertise_cb(h, two, 8, 77), 0);
    EXPECT_FALSE(knows(h, 77, 300));
    EXPECT_TRUE(knows(h, 77, 401));
    EXPECT_EQ(dms_advertise_cb(h, two, 8, 78), 0);
    EXPECT_EQ(h->neighbor_count, 2);
    EXPECT_EQ(reinterpret_cast<dms_neighbor *>(h->neighbors.next)->id, 78u);
    EXPECT_EQ(dms_delete_neighbor(h, nullptr, 0, 77), 0);
    EXPECT_EQ(h->neighbor_count, 1);
    dms_destroy_handler(h);
}

// Floods the advertise group with large valid messages of a mid nobody
// takes, faster than anyone reads: the receive queues overflow.
void flood_advertise_group() {
    int flood = bustest::raw_socket(0);
    std::vector<uint8_t> msg(DMS_MAX_MSG_LEN, 0);
    std::vector<uint8_t> dgram(16 + DMS_MAX_MSG_LEN, 0);
    ASSERT_EQ(dms_pack_msg(msg.data(), 1998, 999, dgram.data(), DMS_MAX_PAYLOAD, 0), 0);
    nlmsghdr nh{};
    nh.nlmsg_len = DMS_MAX_MSG_LEN;
    memcpy(dgram.data(), &nh, 16);
    memcpy(dgram.data() + 16, msg.data(), msg.size());
    for (int i = 0; i < 200; ++i) bustest::raw_sendto(flood, dgram.data(), dgram.size(), 0, 1);
    close(flood);
}

// An overflowing receive queue loses datagrams; the handler counts it,
// forgets its table and rebuilds it from the answers to a probe.
TEST_F(Bus, OverrunRebuildsNeighbourTable) {
    dms_handler *me = make(1901);
    ASSERT_NE(me, nullptr);
    Peer p(1902, {270});
    ASSERT_EQ(p.next(), "ready");
    ASSERT_TRUE(pump_until(me, [&] { return knows(me, 1902, 270); }));
    uint32_t stale = 271;
    ASSERT_EQ(dms_advertise_cb(me, &stale, 4, 1999), 0);  // gone without a leave
    flood_advertise_group();
    testing::internal::CaptureStdout();
    bool rebuilt = pump_until(me, [&] { return me->overruns > 0 && knows(me, 1902, 270); });
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(rebuilt) << "overruns " << me->overruns << "\n" << out.substr(0, 2000);
    EXPECT_NE(out.find("]: recv: No buffer space available\n"), std::string::npos);
    EXPECT_EQ(bustest::neighbor(me, 1999), nullptr);
    EXPECT_EQ(dms_send(me, 270, "after", 5), 0);
    EXPECT_EQ(p.expect("got 270"), "got 270 1901 5 after");
}

// Between forgetting the table and hearing the answers a send by mid may
// miss the subscribers known before: it says so rather than claiming
// success, also when the sender itself subscribes and so reached one.
TEST_F(Bus, SendWhileTableIsRebuiltReportsTheLoss) {
    struct Case {
        uint32_t id;
        bool self;
        int plain, counted;  // dms_send, dms_send_count
    };
    for (Case c : {Case{1951, false, DMS_ERR_NOBODY, DMS_ERR_NOBODY},
                   Case{1961, true, DMS_ERR_PARTIAL, 1}}) {
        SCOPED_TRACE(c.self ? "sender subscribes" : "sender does not subscribe");
        dms_handler *me = make(c.id);
        ASSERT_NE(me, nullptr);
        if (c.self) {
            ASSERT_EQ(dms_attach_event(me, 275, cb_a), 0);
        }
        Peer p(c.id + 1, {275});
        ASSERT_EQ(p.next(), "ready");
        ASSERT_TRUE(pump_until(me, [&] { return knows(me, c.id + 1, 275); }));
        flood_advertise_group();
        testing::internal::CaptureStdout();
        // Receive until the queue has drained and the table is forgotten.
        for (int64_t end = bustest::now_ms() + bustest::kWaitMs;
             !(me->overruns > 0 && me->neighbor_count == 0) && bustest::now_ms() < end;) {
            if (dms_receive(me) == DMS_ERR_RECV) bustest::readable(me->fd, 10);
        }
        ASSERT_EQ(me->neighbor_count, 0);
        int known = dms_subscriber_count(me, 275);
        int at_once = dms_send(me, 275, "early", 5);
        int counted = dms_send_count(me, 275, "early", 5);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(known, c.self ? 2 : 1) << "the endpoints known before count";
        EXPECT_EQ(at_once, c.plain);
        EXPECT_EQ(counted, c.counted);
        ASSERT_TRUE(pump_until(me, [&] { return knows(me, c.id + 1, 275); }));
        EXPECT_EQ(dms_send(me, 275, "after", 5), 0);
        EXPECT_EQ(p.expect("got 275"), "got 275 " + std::to_string(c.id) + " 5 after");
    }
}

// The counted send tells how many endpoints a message reached, the sending
// handler included, and refuses to call a send that reached nobody success.
TEST_F(Bus, SendCountTellsTheReach) {
    dms_handler *me = make(1971), *other = make(1972);
    ASSERT_TRUE(me && other);
    ASSERT_EQ(dms_attach_event(me, 276, cb_a), 0);
    ASSERT_EQ(dms_attach_event(other, 276, cb_b), 0);
    ASSERT_EQ(dms_attach_event(me, 30001, cb_a), 0);
    ASSERT_TRUE(pump_until({me, other}, [&] { return knows(me, 1972, 276); }));
    struct Case {
        uint32_t mid;
        int count;  // dms_send_count
        int plain;  // dms_send
    };
    for (Case c : {Case{276, 2, 0}, Case{277, DMS_ERR_NOBODY, 0}, Case{30001, 1, 0},
                   Case{30002, DMS_ERR_NOBODY, 0}}) {
        EXPECT_EQ(dms_send_count(me, c.mid, "n", 1), c.count) << c.mid;
        EXPECT_EQ(dms_send(me, c.mid, "n", 1), c.plain) << c.mid;
    }
    EXPECT_EQ(dms_send_count(nullptr, 276, "n", 1), DMS_ERR_PARAM);
    std::vector<uint8_t> big(DMS_MAX_PAYLOAD + 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_send_count(me, 276, big.data(), uint32_t(big.size())), DMS_ERR_LENGTH);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pump_until({me, other}, [] { return seen_count() == 6; }));
}

// With the sender check on, datagrams from a user not allowed are dropped
// and counted (its advertise adds no neighbour, its message runs no
// callback); with it off they are delivered. The other user is a child
// process that gives up root before it opens its endpoint.
TEST_F(Bus, SenderCheckRefusesOtherUsers) {
    constexpr uid_t kOtherUid = 65534;
    dms_handler *me = make(2301);
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(dms_attach_event(me, 298, cb_a), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dms_set_allowed_uids(nullptr, nullptr, 0), DMS_ERR_PARAM);
    uid_t many[DMS_ALLOWED_UIDS_MAX + 1] = {};
    EXPECT_EQ(dms_set_allowed_uids(me, many, DMS_ALLOWED_UIDS_MAX + 1), DMS_ERR_PARAM);
    EXPECT_EQ(dms_set_allowed_uids(me, nullptr, 1), DMS_ERR_PARAM);
    testing::internal::GetCapturedStdout();
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "check on" : "check off");
        const uint32_t other_id = on ? 2303 : 2302;
        uid_t root = 0;
        ASSERT_EQ(dms_set_allowed_uids(me, on ? &root : nullptr, on ? 1 : 0), 0);
        const uint32_t dropped = dms_sender_dropped(me);
        const size_t seen = seen_count();
        int report[2], hold[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(hold), 0);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            close(hold[1]);
            // An ordinary user may not join the bus's groups, but may send:
            // an advertise to the group, a message to the endpoint.
            char ok = setuid(kOtherUid) == 0 ? 'k' : 'x';
            int s = ok == 'k' ? bustest::raw_socket(other_id) : -1;
            uint32_t mid = 299;
            if (ok == 'k' &&
                (s < 0 || bustest::raw_send_msg(s, other_id, 298, "foreign", 7, 2301, 2301) < 0))
                ok = 'f';
            bustest::raw_send_msg(s, other_id, DMS_MID_ADVERTISE, &mid, 4, 0, 0, 1);
            ssize_t n = write(report[1], &ok, 1);
            (void)n;
            char c;
            n = read(hold[0], &c, 1);  // until the parent has looked
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        char ok = 0;
        ASSERT_EQ(read(report[0], &ok, 1), 1);
        close(report[0]);
        if (ok == 'x') {
            close(hold[1]);
            waitpid(pid, nullptr, 0);
            GTEST_SKIP() << "cannot become uid " << kOtherUid << " here";
        }
        EXPECT_EQ(ok, 'k');
        if (on) {
            EXPECT_TRUE(pump_until(me, [&] { return dms_sender_dropped(me) >= dropped + 2; }));
            EXPECT_EQ(seen_count(), seen);
            EXPECT_EQ(bustest::neighbor(me, other_id), nullptr);
        } else {
            EXPECT_TRUE(pump_until(
                me, [&] { return seen_count() == seen + 1 && knows(me, other_id, 299); }));
            EXPECT_EQ(g_seen.back().text, "foreign");
            EXPECT_EQ(dms_sender_dropped(me), dropped);
        }
        close(hold[1]);
        waitpid(pid, nullptr, 0);
    }
}

// A datagram that fails its checks is dropped with the check's code.
TEST_F(Bus, BadDatagramsAreDropped) {
    dms_handler *me = make(2001);
    ASSERT_NE(me, nullptr);
    ASSERT_EQ(dms_attach_event(me, 280, cb_a), 0);
    int tx = bustest::raw_socket(2002);
    std::vector<uint8_t> msg(DMS_MAX_MSG_LEN, 0);
    ASSERT_EQ(dms_pack_msg(msg.data(), 2002, 280, "abcd", 4, 2001), 0);
    auto send_msg = [&](std::vector<uint8_t> m, uint32_t len_field) {
        std::vector<uint8_t> d(16 + ((m.size() + 3) & ~size_t(3)), 0);
        nlmsghdr nh{};
        nh.nlmsg_len = len_field;
        memcpy(d.data(), &nh, 16);
        memcpy(d.data() + 16, m.data(), m.size());
        bustest::raw_sendto(tx, d.data(), d.size(), 2001, 0);
        EXPECT_TRUE(bustest::readable(me->fd, bustest::kWaitMs));
    };
    std::vector<uint8_t> good(msg.begin(), msg.begin() + 28);
    std::vector<uint8_t> bad_crc = good;
    bad_crc[21] ^= 1;
    testing::internal::CaptureStdout();
    send_msg(bad_crc, 28);
    EXPECT_EQ(dms_receive(me), -9);
    std::vector<uint8_t> huge(DMS_MAX_MSG_LEN + 4, 0);
    send_msg(huge, uint32_t(huge.size()));
    EXPECT_EQ(dms_receive(me), -7);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("]: msg sanity check fail.\n"), std::string::npos);
    EXPECT_NE(out.find("]: receive message len beyond maxlen.\n"), std::string::npos);
    EXPECT_EQ(seen_count(), 0u);
    send_msg(good, 28);
    EXPECT_EQ(dms_receive(me), 0);
    EXPECT_EQ(seen_count(), 1u);
    close(tx);
}

}  // namespace

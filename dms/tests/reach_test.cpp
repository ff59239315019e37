// What a tool learns from the bus: how many endpoints a send of a mid would
// reach, and the source endpoint of the message being dispatched.
#include "bus_support.h"

namespace {

using bustest::knows;
using bustest::Peer;
using bustest::pump_until;

uint32_t g_source = 0;
int g_source_rc = 1;
int record_source(dms_handler *h, void *payload, uint32_t, uint32_t) {
    g_source_rc = dms_message_source(h, payload, &g_source);
    return 0;
}

TEST(Introspect, SubscriberCountFollowsAdvertisesAndLeaves) {
    SKIP_WITHOUT_NETLINK();
    dms_handler *h = dms_create_handler(820);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(dms_subscriber_count(nullptr, 600), DMS_ERR_PARAM);
    EXPECT_EQ(dms_subscriber_count(h, 600), 0);
    {
        Peer a(821, {600}), b(822, {600, 601});
        // A peer advertises after each attach: wait for its last one.
        ASSERT_TRUE(pump_until(h, [&] { return knows(h, 821, 600) && knows(h, 822, 601); }));
        EXPECT_EQ(dms_subscriber_count(h, 600), 2);
        EXPECT_EQ(dms_subscriber_count(h, 601), 1);
        EXPECT_EQ(dms_subscriber_count(h, 602), 0);
        ASSERT_EQ(dms_attach_event(h, 602, record_source), 0);
        EXPECT_EQ(dms_subscriber_count(h, 602), 1) << "the handler itself";
        // Above the routed range only the handler itself is served.
        ASSERT_EQ(dms_attach_event(h, 30000, record_source), 0);
        EXPECT_EQ(dms_subscriber_count(h, 30000), 1);
        a.command("quit");
        EXPECT_EQ(a.wait_exit(), 0);
        ASSERT_TRUE(pump_until(h, [&] { return dms_subscriber_count(h, 600) == 1; }));
    }
    dms_destroy_handler(h);
}

TEST(Introspect, MessageSourceOnlyInsideItsDispatch) {
    SKIP_WITHOUT_NETLINK();
    dms_handler *h = dms_create_handler(830);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(dms_attach_event(h, 700, record_source), 0);
    uint32_t src = 0;
    EXPECT_EQ(dms_message_source(h, nullptr, &src), DMS_ERR_PARAM);
    EXPECT_EQ(dms_message_source(nullptr, h, &src), DMS_ERR_PARAM);
    char other[64] = {};
    EXPECT_EQ(dms_message_source(h, other, &src), DMS_ERR_PARAM);
    {
        Peer p(831, {});
        // (A log record's socket port differs from the endpoint id; the
        // collector's test in tools/dmsctl shows that case.)
        p.command("sendto 830 700 from-the-peer");
        ASSERT_TRUE(pump_until(h, [&] { return g_source_rc != 1; }));
        EXPECT_EQ(g_source_rc, 0);
        EXPECT_EQ(g_source, 831u);
        p.command("quit");
        EXPECT_EQ(p.wait_exit(), 0);
    }
    dms_destroy_handler(h);
}

}  // namespace

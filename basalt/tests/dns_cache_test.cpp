// The cache's hour and the 300-second sweep, with the resolver's uptime
// driven through its clock seam (the loop's own clock stays real).
#include <atomic>

#include "clock_internal.h"
#include "dns_internal.h"
#include "dns_test_world.h"

using namespace dnstest;

namespace {

std::atomic<int> g_now{100000};
int fake_uptime() { return g_now.load(); }

class DnsCache : public DnsWorld {
protected:
    void SetUp() override {
        DnsWorld::SetUp();
        basalt::dns::set_uptime_source(fake_uptime);
    }
    void TearDown() override {
        DnsWorld::TearDown();
        basalt::dns::set_uptime_source(nullptr);
    }
    // Resolves name (every server gives the same addresses, so only the
    // first answer adds to the cache and stamps it) and waits until the
    // last answer has ended the attempt.
    void resolve_once(const char *name, Outcome *o, std::vector<std::string> addrs) {
        responder().script("", name, answer(addrs));
        start(name, o);
        ASSERT_TRUE(o->wait_calls(1));
        ASSERT_TRUE(responder().wait_replies_sent());
        settle_loop();
    }
    size_t asked(const char *name) {
        responder().flush();
        size_t n = 0;
        for (const auto &q : responder().log())
            n += q.name == name;
        return n;
    }
};

TEST_F(DnsCache, AddressesLiveOneHourFromTheAnswer) {
    use_servers(kServerA);
    const char *name = "hour.test";
    Outcome *o = user_for(name);
    resolve_once(name, o, {"10.11.0.1", "10.11.0.2", "10.11.0.3"});
    size_t before = asked(name);

    g_now += basalt::dns::kCacheLifetimeS - 1;
    start(name, o);
    EXPECT_EQ(o->calls(), 2u) << "still cached a second before the hour";
    EXPECT_EQ(asked(name), before);

    g_now += 1;
    start(name, o);
    ASSERT_TRUE(o->wait_calls(3));
    EXPECT_EQ(asked(name), before + 3) << "expired: asked again";
}

TEST_F(DnsCache, SweepFreesIdleRecordsWithNothingLeftToGive) {
    use_servers(kServerA);
    Outcome *old = user_for("old.test");        // idle, addresses left but an hour old
    Outcome *fresh = user_for("fresh.test");    // idle, addresses left
    Outcome *used = user_for("used.test");      // idle, cache used up
    Outcome *failed = user_for("failed.test");  // idle, never got an address
    Outcome *busy = user_for("busy.test");      // attempt in progress, nothing cached
    resolve_once("old.test", old, {"10.12.0.1", "10.12.0.2"});
    g_now += basalt::dns::kCacheLifetimeS;
    resolve_once("fresh.test", fresh, {"10.12.1.1", "10.12.1.2"});
    resolve_once("used.test", used, {"10.12.2.1"});
    DnsReply error;
    error.rcode = 2;
    responder().script("", "failed.test", {error});
    start("failed.test", failed);
    ASSERT_TRUE(failed->wait_calls(1));
    start("busy.test", busy);  // silent servers: stays in progress

    basalt::dns::sweep_now();
    EXPECT_EQ(stop("old.test", old), -1);
    EXPECT_EQ(stop("used.test", used), -1);
    EXPECT_EQ(stop("failed.test", failed), -1);
    EXPECT_EQ(stop("fresh.test", fresh), 0);
    EXPECT_EQ(stop("busy.test", busy), 0) << "an attempt in progress is kept";
    start("fresh.test", fresh);
    EXPECT_EQ(fresh->calls(), 2u) << "the kept record still serves its cache";
}

TEST_F(DnsCache, EveryRecordIsFoundAgainAmongHundreds) {
    // Enough records to outgrow the resolver's index several times over,
    // each then found by its four values: a cache hit, a stop and a free
    // that reach the right record, and none left behind.
    use_servers(kServerA);
    responder().script("", "", answer({"10.40.0.1", "10.40.0.2"}));
    constexpr int kRecords = 600;
    std::vector<std::string> names;
    std::vector<Outcome *> users;
    for (int i = 0; i < kRecords; ++i) {
        names.push_back("r" + std::to_string(i % 200) + ".many.test");
        users.push_back(user_for(names.back().c_str()));  // three users share each name
        start(names.back().c_str(), users.back());
    }
    for (int i = 0; i < kRecords; ++i)
        ASSERT_TRUE(users[i]->wait_calls(1)) << names[i];
    ASSERT_TRUE(responder().wait_replies_sent());
    settle_loop();
    size_t asked_before = responder().query_count();
    for (int i = 0; i < kRecords; ++i) {
        start(names[i].c_str(), users[i]);
        EXPECT_EQ(users[i]->calls(), 2u) << names[i] << ": its own cached address";
        EXPECT_EQ(stop(names[i].c_str(), users[i]), 0) << names[i];
    }
    responder().flush();
    EXPECT_EQ(responder().query_count(), asked_before);
    for (int i = 0; i < kRecords; ++i) {
        EXPECT_EQ(forget(names[i].c_str(), users[i]), 0) << names[i];
        EXPECT_EQ(forget(names[i].c_str(), users[i]), -1) << names[i];
    }
}

}  // namespace

// The resolver's own uptime reading gives the seconds sysinfo gives: never
// before a reading taken just before it, never after one taken just after,
// over rounds that cross at least one second's boundary (about two seconds).
TEST(DnsClock, BootSecondsAreTheSystemUptime) {
    const int first = get_sys_uptime();
    for (int after = first; after <= first + 1;) {
        int before = get_sys_uptime();
        int mine = basalt::boot_seconds();
        after = get_sys_uptime();
        ASSERT_LE(before, mine);
        ASSERT_LE(mine, after);
    }
}

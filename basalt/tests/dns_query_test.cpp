// The resolver against a scripted DNS server and a real one (dnsmasq), all
// inside the test's private network namespace.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>

#include "dns_test_world.h"

using namespace dnstest;
using looptest::wait_for;

namespace {

std::vector<std::string> servers_asked(const std::string &name) {
    std::vector<std::string> out;
    for (const auto &q : responder().log())
        if (q.name == name)
            out.push_back(q.server);
    return out;
}

size_t queries_for(const std::string &name) { return servers_asked(name).size(); }

TEST_F(DnsWorld, ServerOrderAndFallbackDeduplication) {
    struct Case {
        const char *a, *b, *c;
        std::vector<std::string> asked;
    } cases[] = {
        {kServerA, nullptr, nullptr, {kServerA, kFallback1, kFallback2}},
        {kFallback2, nullptr, nullptr, {kFallback2, kFallback1}},
        {kServerA, kServerB, kFallback1, {kServerA, kServerB, kFallback1, kFallback2}},
        {nullptr, kServerC, nullptr, {kServerC, kFallback1, kFallback2}},
        {kServerA, kServerB, kServerC, {kServerA, kServerB, kServerC, kFallback1, kFallback2}},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "order" + std::to_string(n++) + ".test";
        use_servers(c.a, c.b, c.c);
        Outcome *o = user_for(name.c_str());
        EXPECT_EQ(start(name.c_str(), o), 0);
        responder().flush();
        EXPECT_EQ(servers_asked(name), c.asked) << name;
        // Ids are drawn at random for each query, so two queries of one
        // attempt may share one; answers are told apart by server and id.
        std::set<uint16_t> ports;
        for (const auto &q : responder().log()) {
            if (q.name != name)
                continue;
            EXPECT_EQ(q.qtype, 1);
            EXPECT_LT(q.id, 60000);
            ports.insert(q.src_port);
        }
        EXPECT_EQ(ports.size(), 1u) << "one socket per attempt";
        EXPECT_EQ(o->calls(), 0u);
    }
}

TEST_F(DnsWorld, CacheRotationThenNewAttempt) {
    const char *name = "three.test";
    responder().script("", name, answer({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    Outcome *o = user_for(name);
    start(name, o);
    ASSERT_TRUE(o->wait_calls(1));
    EXPECT_NE(o->threads[0], std::this_thread::get_id()) << "answers arrive on the loop thread";
    responder().flush();
    size_t asked = queries_for(name);
    EXPECT_EQ(asked, 3u);

    // The next two starts are served from the cache, before start returns.
    for (size_t i = 2; i <= 3; ++i) {
        start(name, o);
        EXPECT_EQ(o->calls(), i);
    }
    responder().flush();
    EXPECT_EQ(queries_for(name), asked) << "cache hits send nothing";
    std::vector<uint32_t> got = o->addrs();
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()),
              (std::set<uint32_t>{ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")}));

    // The fourth start finds the cache used up and asks again.
    start(name, o);
    ASSERT_TRUE(o->wait_calls(4));
    responder().flush();
    EXPECT_EQ(queries_for(name), asked + 3);
    EXPECT_TRUE(o->codes().empty());
}

TEST_F(DnsWorld, ChangedServersDiscardTheCache) {
    const char *name = "moved.test";
    responder().script("", name, answer({"10.1.0.1", "10.1.0.2", "10.1.0.3"}));
    Outcome *o = user_for(name);
    start(name, o);
    ASSERT_TRUE(o->wait_calls(1));
    responder().flush();
    EXPECT_EQ(servers_asked(name).size(), 3u);

    use_servers(kServerB);
    start(name, o);
    ASSERT_TRUE(o->wait_calls(2));
    responder().flush();
    std::vector<std::string> asked = servers_asked(name);
    ASSERT_EQ(asked.size(), 6u) << "two cached addresses were left, yet it asked again";
    EXPECT_EQ(asked[3], kServerB);
}

TEST_F(DnsWorld, LiteralAddresses) {
    // A usable dotted address resolves at once, without a record or a query.
    Outcome direct;
    EXPECT_EQ(start("10.20.30.40", &direct), 0);
    EXPECT_EQ(direct.addrs(), std::vector<uint32_t>{ip("10.20.30.40")});
    EXPECT_EQ(direct.threads[0], std::this_thread::get_id());
    EXPECT_EQ(stop("10.20.30.40", &direct), -1);

    // Loopback, "this network" and class E literals are asked as names.
    for (const char *name : {"127.0.0.1", "0.1.2.3", "240.1.2.3"}) {
        Outcome *o = user_for(name);
        start(name, o);
        responder().flush();
        EXPECT_EQ(queries_for(name), 3u) << name;
        EXPECT_EQ(o->calls(), 0u) << name;
    }
}

TEST_F(DnsWorld, ImmediateFailures) {
    static std::atomic<int> failing_handler_calls{0};
    auto failing = [](uint32_t *, uint32_t *, uint32_t *) {
        failing_handler_calls++;
        return -1;
    };
    auto empty = [](uint32_t *, uint32_t *, uint32_t *) { return 0; };
    std::string too_long(DNS_HOST_MAX, 'h');
    std::string longest(DNS_HOST_MAX - 1, 'h');
    longest[40] = longest[80] = '.';
    struct Case {
        const char *what;
        dns_server_handle handler;
        const char *host;
        bool with_on_resolved;
        int code;
    } cases[] = {
        {"no handler", nullptr, "a.test", true, DNS_ERR_NO_SERVER},
        {"handler fails", failing, "a.test", true, DNS_ERR_NO_SERVER},
        {"handler gives no server", empty, "a.test", true, DNS_ERR_NO_SERVER},
        {"null host", handler, nullptr, true, DNS_ERR_BAD_ARGS},
        {"null on_resolved", handler, "a.test", false, DNS_ERR_BAD_ARGS},
        {"host too long", handler, too_long.c_str(), true, DNS_ERR_BAD_ARGS},
        {"nothing could be sent", handler, "", true, DNS_ERR_SEND},
    };
    for (const Case &c : cases) {
        register_get_dns_server_handle(c.handler);
        Outcome o;
        dns_query_start(c.host, c.with_on_resolved ? on_resolved : nullptr, on_failed, &o);
        EXPECT_EQ(o.codes(), std::vector<int>{c.code}) << c.what;
        EXPECT_TRUE(o.addrs().empty()) << c.what;
        if (c.host && c.with_on_resolved)
            dns_query_free(c.host, on_resolved, on_failed, &o);
    }
    EXPECT_GT(failing_handler_calls.load(), 0);
    // A null on_failed is simply not called.
    register_get_dns_server_handle(nullptr);
    EXPECT_EQ(dns_query_start("a.test", on_resolved, nullptr, nullptr), 0);

    // 127 characters still fit, and are asked.
    register_get_dns_server_handle(handler);
    Outcome *o = user_for(longest.c_str());
    start(longest.c_str(), o);
    responder().flush();
    EXPECT_EQ(queries_for(longest), 3u);
    EXPECT_EQ(o->calls(), 0u);
}

TEST_F(DnsWorld, NoRouteToAnyServerIsASendFailure) {
    // With every server address gone from lo and no route, each send fails.
    use_servers("10.99.0.1");
    testsupport::run_cmd("ip addr del %s/32 dev lo", kFallback1);
    testsupport::run_cmd("ip addr del %s/32 dev lo", kFallback2);
    Outcome o;
    start("unreachable.test", &o);
    testsupport::add_loopback_addr(kFallback1);
    testsupport::add_loopback_addr(kFallback2);
    EXPECT_EQ(o.codes(), std::vector<int>{DNS_ERR_SEND});
    forget("unreachable.test", &o);
    // The responder's sockets were bound to the addresses that came back.
}

TEST_F(DnsWorld, SocketBeyondTheWatchableRangeIsAWatchFailure) {
    // Descriptors from 1024 on cannot be watched: occupy everything below so
    // that the attempt's socket lands there.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < 1100)
        GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        filler.push_back(fd);
        if (fd >= FD_SETSIZE - 1)
            break;
    }
    Outcome o;
    start("unwatchable.test", &o);
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &rl);
    EXPECT_EQ(o.codes(), std::vector<int>{DNS_ERR_WATCH});
    forget("unwatchable.test", &o);
}

TEST_F(DnsWorld, AnswerFailuresReachOnFailedWhenTheLastAnswerFails) {
    DnsReply error;
    error.rcode = 2;  // SERVFAIL
    DnsReply not_response;
    not_response.response_flag = false;
    not_response.addrs = {"10.2.0.1"};
    DnsReply cname_only;
    cname_only.cnames = 2;
    DnsReply garbage;
    garbage.raw = {0, 0, 0x81, 0x80, 0, 1, 0xff, 0xff, 0, 0, 0, 0, 7, 'g', 'a', 'r'};
    DnsReply header_only;
    header_only.raw = {0, 0, 0x81};
    struct Case {
        const char *name;
        DnsScript script;
        int code;
    } cases[] = {
        {"servfail.test", {error}, DNS_ERR_RESPONSE},
        {"notresponse.test", {not_response}, DNS_ERR_RESPONSE},
        {"short.test", {header_only}, DNS_ERR_RESPONSE},
        {"cname.test", {cname_only}, DNS_ERR_NO_ADDRESS},
        {"garbage.test", {garbage}, DNS_ERR_NO_ADDRESS},
    };
    std::vector<Outcome *> users;
    for (Case &c : cases) {
        responder().script("", c.name, c.script);
        users.push_back(user_for(c.name));
        start(c.name, users.back());
    }
    // A datagram that is no response to the question (flag clear, too short,
    // garbled question) leaves the attempt waiting until its last tick.
    for (size_t i = 0; i < users.size(); ++i) {
        ASSERT_TRUE(users[i]->wait_calls(1, 15000)) << cases[i].name;
        EXPECT_EQ(users[i]->codes(), std::vector<int>{cases[i].code}) << cases[i].name;
        EXPECT_NE(users[i]->threads[0], std::this_thread::get_id());
    }
    responder().wait_replies_sent();
    settle_loop();
    for (size_t i = 0; i < users.size(); ++i)
        EXPECT_EQ(users[i]->calls(), 1u) << cases[i].name << ": one report per attempt";
}

TEST_F(DnsWorld, OneGoodAnswerAmongFailuresResolves) {
    const char *name = "mixed.test";
    DnsReply error;
    error.rcode = 3;
    DnsReply garbage;
    garbage.raw = {0, 0, 0x81, 0x80, 0, 1, 0, 9, 0, 0, 0, 0, 1};
    responder().script(kServerA, name, {error});
    responder().script(kFallback1, name, {garbage});
    responder().script(kFallback2, name, answer({"10.3.0.1"}, 50));
    Outcome *o = user_for(name);
    start(name, o);
    ASSERT_TRUE(o->wait_calls(1));
    EXPECT_EQ(o->addrs(), std::vector<uint32_t>{ip("10.3.0.1")});
    responder().wait_replies_sent();
    settle_loop();
    EXPECT_EQ(o->calls(), 1u);
}

TEST_F(DnsWorld, ForgedAnswersAreIgnored) {
    // Wrong id, wrong port, wrong sender, a replay of the genuine answer:
    // only the genuine answer counts.
    const char *name = "forged.test";
    DnsScript s;
    for (DnsReply::Form form : {DnsReply::kWrongId, DnsReply::kWrongPort, DnsReply::kWrongSource}) {
        DnsReply r;
        r.form = form;
        r.addrs = {"6.6.6.6"};
        s.push_back(r);
    }
    DnsReply genuine;
    genuine.addrs = {"10.4.0.1"};
    genuine.delay_ms = 100;
    s.push_back(genuine);
    DnsReply replay = genuine;
    replay.addrs = {"6.6.6.9"};
    replay.delay_ms = 150;
    s.push_back(replay);
    responder().script(kServerA, name, s);
    DnsReply error;
    error.rcode = 2;
    responder().script(kFallback1, name, {error});
    responder().script(kFallback2, name, {error});
    Outcome *o = user_for(name);
    start(name, o);
    ASSERT_TRUE(o->wait_calls(1));
    EXPECT_EQ(o->addrs(), std::vector<uint32_t>{ip("10.4.0.1")});
    responder().wait_replies_sent();
    settle_loop();
    // The cache held the one genuine address: the next start asks again and
    // is answered genuinely again.
    start(name, o);
    ASSERT_TRUE(o->wait_calls(2));
    EXPECT_EQ(o->addrs(), (std::vector<uint32_t>{ip("10.4.0.1"), ip("10.4.0.1")}));
    EXPECT_TRUE(o->codes().empty());
}

// The question section of an A query for name, as the resolver sends it.
std::vector<uint8_t> question_of(const std::string &name) {
    std::vector<uint8_t> q = testsupport::dns_wire_name(name);
    q.insert(q.end(), {0, 1, 0, 1});
    return q;
}

// A response to name whose answer section is the given records (raw bytes,
// ANCOUNT as given); the id is patched in by the responder.
DnsReply raw_answer(const std::string &name, int ancount, std::vector<uint8_t> records,
                    int delay_ms) {
    DnsReply r;
    r.raw = testsupport::dns_build_response(0, question_of(name), DnsReply());
    r.raw[7] = static_cast<uint8_t>(ancount);
    r.raw.insert(r.raw.end(), records.begin(), records.end());
    r.delay_ms = delay_ms;
    return r;
}

TEST_F(DnsWorld, MalformedAnswersDeliverNoAddressOfTheirOwn) {
    // Answers with the right id from an asked server, each holding bytes that
    // a careless parser takes for an address (6.6.6.6, or 192.12.0.1 from the
    // next record's "c0 0c 00 01"). The built-in servers refuse first, so the
    // crafted answer is the last and decides the outcome.
    const uint8_t a_in_rdlen0[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 0};
    const uint8_t good_a[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 14, 0, 1};
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto &p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    std::vector<uint8_t> rdlen0(a_in_rdlen0, a_in_rdlen0 + sizeof a_in_rdlen0);
    std::vector<uint8_t> good(good_a, good_a + sizeof good_a);
    std::vector<uint8_t> rdlen16 = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 16};
    rdlen16.insert(rdlen16.end(), 16, 6);
    std::vector<uint8_t> chaos = {0xc0, 0x0c, 0, 1, 0, 3, 0, 0, 0, 60, 0, 4, 6, 6, 6, 6};
    struct Case {
        const char *name;
        DnsReply reply;
        uint32_t resolved;  // 0: the attempt fails with code
        int code;
    } cases[] = {
        {"rdlen0-stray.test", raw_answer("rdlen0-stray.test", 1, cat({rdlen0, {6, 6, 6, 6}}), 100),
         0, DNS_ERR_NO_ADDRESS},
        {"rdlen0-next.test", raw_answer("rdlen0-next.test", 2, cat({rdlen0, good}), 100),
         ip("10.14.0.1"), 0},
        {"rdlen16.test", raw_answer("rdlen16.test", 1, rdlen16, 100), 0, DNS_ERR_NO_ADDRESS},
        {"chaos.test", raw_answer("chaos.test", 1, chaos, 100), 0, DNS_ERR_NO_ADDRESS},
        // Same length, another name: the answer to a question not asked.
        {"asked1.test", raw_answer("other1.test", 1,
                                   {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 6, 6, 6, 6}, 100),
         0, DNS_ERR_NO_ADDRESS},
        // The echoed name differs only in letter case: still the question asked.
        {"case.test", raw_answer("CaSe.TEST", 1, good, 100), ip("10.14.0.1"), 0},
    };
    DnsReply refused;
    refused.rcode = 5;
    std::vector<Outcome *> users;
    for (Case &c : cases) {
        responder().script(kServerA, c.name, {c.reply});
        responder().script(kFallback1, c.name, {refused});
        responder().script(kFallback2, c.name, {refused});
        users.push_back(user_for(c.name));
        start(c.name, users.back());
    }
    for (size_t i = 0; i < users.size(); ++i) {
        const Case &c = cases[i];
        ASSERT_TRUE(users[i]->wait_calls(1, 15000)) << c.name;  // another question: the last tick
        if (c.resolved) {
            EXPECT_EQ(users[i]->addrs(), std::vector<uint32_t>{c.resolved}) << c.name;
        } else {
            EXPECT_EQ(users[i]->codes(), std::vector<int>{c.code}) << c.name;
            for (uint32_t a : users[i]->addrs()) ADD_FAILURE() << c.name << ": " << dotted(a);
        }
    }
}

TEST_F(DnsWorld, BadDatagramWithTheRightIdLeavesTheServersAnswerToCome) {
    // From the asked server, with the id it was sent, just before its real
    // answer: datagrams that are no answer to the question asked. The
    // built-in servers refuse at once, so a resolver that took the bad
    // datagram for the server's answer ends the attempt with a failure.
    auto other_question = [](const char *name, int rcode, std::vector<uint8_t> records) {
        DnsReply r = raw_answer(std::string("x") + name, records.empty() ? 0 : 1, records, 30);
        r.raw[3] = static_cast<uint8_t>((r.raw[3] & 0xf0) | rcode);
        return r;
    };
    const std::vector<uint8_t> a_6666 = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 6, 6, 6, 6};
    DnsReply query_echo;
    query_echo.response_flag = false;
    query_echo.addrs = {"6.6.6.6"};
    query_echo.delay_ms = 30;
    DnsReply eleven;
    eleven.raw = testsupport::dns_build_response(0, question_of("eleven.test"), DnsReply());
    eleven.raw.resize(11);
    eleven.delay_ms = 30;
    struct Case {
        const char *name;
        DnsReply bad;
    } cases[] = {
        {"otherq.test", other_question("otherq.test", 0, a_6666)},
        {"servfail-otherq.test", other_question("servfail-otherq.test", 2, {})},
        {"qr-clear.test", query_echo},
        {"eleven.test", eleven},
    };
    DnsReply refused;
    refused.rcode = 5;
    std::vector<Outcome *> users;
    for (Case &c : cases) {
        DnsReply genuine;
        genuine.addrs = {"10.13.0.1"};
        genuine.delay_ms = 32;
        responder().script(kServerA, c.name, {c.bad, genuine});
        responder().script(kFallback1, c.name, {refused});
        responder().script(kFallback2, c.name, {refused});
        users.push_back(user_for(c.name));
        start(c.name, users.back());
    }
    for (size_t i = 0; i < users.size(); ++i) {
        ASSERT_TRUE(users[i]->wait_calls(1)) << cases[i].name;
        EXPECT_EQ(users[i]->addrs(), std::vector<uint32_t>{ip("10.13.0.1")}) << cases[i].name;
        EXPECT_TRUE(users[i]->codes().empty()) << cases[i].name;
    }
}

// Counts the loop's passes (its prepare hook runs once per pass).
std::atomic<int> g_loop_passes{0};
int count_pass(int max_fd, fd_set *, fd_set *) {
    g_loop_passes++;
    return max_fd;
}
std::atomic<int> g_resolved_at_pass{-1};
std::atomic<uint32_t> g_flood_addr{0};
void flood_resolved(uint32_t addr, void *) {
    g_flood_addr = addr;
    g_resolved_at_pass = g_loop_passes.load();
}
void flood_failed(void *, int code) { ADD_FAILURE() << "flooded lookup failed with " << code; }

// Holds the loop thread inside a timer callback until released.
struct LoopBlocker {
    std::atomic<bool> blocked{false}, release{false};
    void block() {
        auto hold = [](void *arg) {
            LoopBlocker *b = static_cast<LoopBlocker *>(arg);
            b->blocked = true;
            while (!b->release) usleep(1000);
        };
        ASSERT_GE(inet_add_high_precision_timer(hold, this, 1, INET_TIMER_ONESHOT), 0);
        ASSERT_TRUE(wait_for([this] { return blocked.load(); }));
    }
};

TEST_F(DnsWorld, FloodOfWrongIdAnswersDoesNotDrownTheGenuineOne) {
    // While the loop is busy, the server's answer arrives behind a pile of
    // answers with wrong ids: more than a socket with the default receive
    // buffer holds (256 such datagrams here), so with that buffer the genuine
    // answer is dropped. Once the loop is free again, the passes that see
    // the socket readable take the whole pile and the genuine answer with
    // it: taking one datagram per pass would leave the buffer full for as
    // many passes as there are forgeries, and a flood that goes on meanwhile
    // overflows it.
    const char *name = "flood.test";
    constexpr int kForged = 400;
    DnsReply forged;
    forged.form = DnsReply::kWrongId;
    forged.addrs = {"6.6.6.6"};
    forged.copies = kForged;
    forged.delay_ms = 100;
    DnsReply genuine;
    genuine.addrs = {"10.15.0.1"};
    genuine.delay_ms = 100;
    responder().script(kServerA, name, {forged, genuine});
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int counter = inet_add_socket(p[0], [](int) {}, count_pass, nullptr);
    ASSERT_GE(counter, 0);
    g_resolved_at_pass = -1;
    dns_query_start(name, flood_resolved, flood_failed, nullptr);
    LoopBlocker blocker;
    blocker.block();
    EXPECT_TRUE(responder().wait_replies_sent());
    int released_at = g_loop_passes.load();
    blocker.release = true;
    ASSERT_TRUE(wait_for([] { return g_resolved_at_pass.load() >= 0; }));
    EXPECT_EQ(g_flood_addr.load(), ip("10.15.0.1"));
    EXPECT_LE(g_resolved_at_pass.load() - released_at, 3)
        << "the genuine answer waited behind the forgeries for one pass each";
    inet_del_socket(counter);
    looptest::on_loop([] {});
    close(p[0]);
    close(p[1]);
    dns_query_free(name, flood_resolved, flood_failed, nullptr);
}

TEST_F(DnsWorld, LateAnswerWithinTheAttempt) {
    const char *name = "late.test";
    responder().script(kServerA, name, answer({"10.5.0.1"}, 1500));
    Outcome *o = user_for(name);
    int64_t t0 = ozmo_get_us();
    start(name, o);
    ASSERT_TRUE(o->wait_calls(1));
    EXPECT_GE(ozmo_get_us() - t0, 1500000);
    EXPECT_EQ(o->addrs(), std::vector<uint32_t>{ip("10.5.0.1")});
}

TEST_F(DnsWorld, SilenceEndsWithTimeoutAndStopSuppressesEverything) {
    // Two attempts side by side: one stopped at once, whose late answers and
    // ticks must all come to nothing, and one left to time out.
    const char *silent = "silent.test";
    const char *stopped = "stopped.test";
    responder().script("", stopped, answer({"10.6.0.1"}, 200));
    Outcome *s = user_for(silent);
    Outcome *p = user_for(stopped);
    int64_t t0 = ozmo_get_us();
    start(silent, s);
    start(stopped, p);
    EXPECT_EQ(stop(stopped, p), 0);
    ASSERT_TRUE(s->wait_calls(1, 10000));
    EXPECT_GE(ozmo_get_us() - t0, 4000000) << "five ticks of one second";
    EXPECT_EQ(s->codes(), std::vector<int>{DNS_ERR_TIMEOUT});
    EXPECT_TRUE(responder().wait_replies_sent());
    settle_loop();
    EXPECT_EQ(p->calls(), 0u);
    // Stop keeps the record; free forgets it.
    EXPECT_EQ(stop(stopped, p), 0);
    EXPECT_EQ(forget(stopped, p), 0);
    EXPECT_EQ(forget(stopped, p), -1);
    EXPECT_EQ(stop(stopped, p), -1);
    EXPECT_EQ(dns_query_stop(nullptr, on_resolved, on_failed, p), -1);
}

TEST_F(DnsWorld, RestartEndsTheEarlierAttemptSilently) {
    const char *name = "restart.test";
    responder().script("", name, answer({"10.7.0.1"}, 300));
    Outcome *o = user_for(name);
    start(name, o);
    responder().flush();
    start(name, o);  // nothing cached yet: a new attempt replaces the first
    ASSERT_TRUE(o->wait_calls(1));
    EXPECT_TRUE(responder().wait_replies_sent());
    settle_loop();
    EXPECT_EQ(o->calls(), 1u);
    EXPECT_EQ(queries_for(name), 6u);
}

// Callbacks may free their own query: the resolver must not touch it after.
void free_self_resolved(uint32_t, void *user);
void free_self_failed(void *user, int);
struct SelfFreeing {
    const char *host;
    std::atomic<int> calls{0};
};
void free_self_resolved(uint32_t, void *user) {
    SelfFreeing *s = static_cast<SelfFreeing *>(user);
    EXPECT_EQ(dns_query_free(s->host, free_self_resolved, free_self_failed, s), 0);
    s->calls++;
}
void free_self_failed(void *user, int) { free_self_resolved(0, user); }

TEST_F(DnsWorld, CallbacksMayFreeTheirOwnQuery) {
    DnsReply error;
    error.rcode = 5;
    responder().script("", "selffree-ok.test", answer({"10.8.0.1", "10.8.0.2"}));
    responder().script("", "selffree-err.test", {error});
    SelfFreeing ok{"selffree-ok.test"}, err{"selffree-err.test"};
    dns_query_start(ok.host, free_self_resolved, free_self_failed, &ok);
    dns_query_start(err.host, free_self_resolved, free_self_failed, &err);
    ASSERT_TRUE(wait_for([&] { return ok.calls == 1 && err.calls == 1; }));
    responder().wait_replies_sent();
    settle_loop();
    EXPECT_EQ(ok.calls.load(), 1);
    EXPECT_EQ(err.calls.load(), 1);
    EXPECT_EQ(dns_query_free(ok.host, free_self_resolved, free_self_failed, &ok), -1);
}

TEST_F(DnsWorld, ConcurrentStartsStopsAndFrees) {
    // Threads churn queries while the loop thread dispatches answers (some
    // immediate, some late, some errors) and ticks (a silent name keeps
    // attempts open across them for over a second). Any lock-order fault
    // deadlocks here; TSan checks the rest.
    const char *names[] = {"c0.test", "c1.test", "c2.test", "c3.test", "c4.test"};
    constexpr int kNames = 5;
    responder().script("", "c0.test", answer({"10.9.0.1", "10.9.0.2"}));
    responder().script("", "c1.test", answer({"10.9.1.1"}, 5));
    responder().script("", "c2.test", answer({"10.9.2.1"}, 20));
    DnsReply error;
    error.rcode = 2;
    responder().script("", "c3.test", {error});
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<Outcome>> users;
    for (int t = 0; t < kThreads; ++t)
        users.emplace_back(new Outcome);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned seed = 1234u + t;
            for (int i = 0; i < 400; ++i) {
                const char *name = names[rand_r(&seed) % kNames];
                Outcome *u = users[rand_r(&seed) % 2 ? t : (t + 1) % kThreads].get();
                switch (rand_r(&seed) % 4) {
                case 0:
                case 1:
                    start(name, u);
                    break;
                case 2:
                    stop(name, u);
                    break;
                default:
                    forget(name, u);
                }
                if (i % 25 == 0)
                    usleep(80000);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    responder().wait_replies_sent();
    settle_loop();
    for (auto &u : users)
        for (const char *name : names)
            forget(name, u.get());
    settle_loop();
    size_t total = 0;
    for (auto &u : users) {
        total += u->calls();
        for (int code : u->codes())
            EXPECT_TRUE(code == DNS_ERR_RESPONSE || code == DNS_ERR_TIMEOUT) << code;
    }
    EXPECT_GT(total, 0u);
}

// dnsmasq as the handler's server, started inside this namespace with no
// upstream and a few local records.
class Dnsmasq : public DnsWorld {
protected:
    static constexpr const char *kAddr = "127.0.0.53";
    void SetUp() override {
        DnsWorld::SetUp();
        ASSERT_TRUE(server_.start(kAddr, {"--host-record=one.dnsmasq.test,10.10.0.1",
                                          "--host-record=multi.dnsmasq.test,10.10.1.1",
                                          "--host-record=multi.dnsmasq.test,10.10.1.2",
                                          "--host-record=multi.dnsmasq.test,10.10.1.3",
                                          "--address=/wild.dnsmasq.test/10.10.2.1"}))
            << "dnsmasq did not come up";
        use_servers(kAddr);
    }
    void TearDown() override {
        DnsWorld::TearDown();
        server_.stop();
    }
    testsupport::Dnsmasq server_;
};

TEST_F(Dnsmasq, NamesWithOneAndSeveralAddressesResolve) {
    Outcome *one = user_for("one.dnsmasq.test");
    Outcome *wild = user_for("host.wild.dnsmasq.test");
    Outcome *multi = user_for("multi.dnsmasq.test");
    start("one.dnsmasq.test", one);
    start("host.wild.dnsmasq.test", wild);
    start("multi.dnsmasq.test", multi);
    ASSERT_TRUE(one->wait_calls(1));
    ASSERT_TRUE(wild->wait_calls(1));
    ASSERT_TRUE(multi->wait_calls(1));
    EXPECT_EQ(one->addrs(), std::vector<uint32_t>{ip("10.10.0.1")});
    EXPECT_EQ(wild->addrs(), std::vector<uint32_t>{ip("10.10.2.1")});
    start("multi.dnsmasq.test", multi);
    start("multi.dnsmasq.test", multi);
    std::vector<uint32_t> got = multi->addrs();
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()),
              (std::set<uint32_t>{ip("10.10.1.1"), ip("10.10.1.2"), ip("10.10.1.3")}));
}

TEST_F(Dnsmasq, UnknownNameIsRefused) {
    // dnsmasq without upstream refuses the name, and so do the built-in
    // servers here: the last refusal is reported.
    Outcome *o = user_for("nowhere.invalid-zone");
    DnsReply refused;
    refused.rcode = 5;
    responder().script("", "nowhere.invalid-zone", {refused});
    start("nowhere.invalid-zone", o);
    ASSERT_TRUE(o->wait_calls(1));
    EXPECT_EQ(o->codes(), std::vector<int>{DNS_ERR_RESPONSE});
}

}  // namespace

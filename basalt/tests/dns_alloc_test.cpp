// Every allocation of a lookup, from its start to the answer, is made to
// fail in turn, the loop thread's included, against dnsmasq in this
// namespace. Each failure must be reported through the failure callback
// with a documented code (never silence), leak nothing (the asan lane
// checks), and a lookup succeeds once nothing fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "alloc_fail.h"
#include "basalt.h"
#include "dns_responder.h"
#include "netns.h"
#include "wait.h"

namespace {

constexpr const char *kServer = "127.0.0.53";
constexpr int kSettleMs = 8000;  // beyond the resolver's own 5 s time-out

std::atomic<uint32_t> g_server{0};
int servers(uint32_t *a, uint32_t *, uint32_t *) {
    *a = g_server;
    return 0;
}

struct Result {
    std::atomic<int> calls{0}, code{0};
    std::atomic<uint32_t> addr{0};
};

void on_resolved(uint32_t addr, void *user) {
    auto *r = static_cast<Result *>(user);
    r->addr = addr;
    r->calls++;
}

void on_failed(void *user, int code) {
    auto *r = static_cast<Result *>(user);
    r->code = code;
    r->calls++;
}

bool documented(int code) { return code >= DNS_ERR_NOMEM && code <= DNS_ERR_TICK; }

TEST(AllocFailure, LookupFromStartToAnswer) {
    ASSERT_TRUE(testsupport::add_loopback_addr(kServer));
    testsupport::Dnsmasq dnsmasq;
    ASSERT_TRUE(dnsmasq.start(kServer, {"--address=/alloc.test/10.30.0.1"}));
    struct in_addr in;
    inet_pton(AF_INET, kServer, &in);
    g_server = in.s_addr;
    ASSERT_EQ(inet_init(), 0);
    ASSERT_EQ(dns_list_init(), 0);
    ASSERT_EQ(register_get_dns_server_handle(servers), 0);
    std::thread([] { inet_start_loop(); }).detach();
    // The loop thread must be past its own start-up (a sanitizer's thread
    // set-up allocates) before anything fails.
    static std::atomic<bool> ran{false};
    ASSERT_GE(inet_add_high_precision_timer([](void *) { ran = true; }, nullptr, 1, INET_TIMER_ONESHOT), 0);
    ASSERT_TRUE(testsupport::wait_for([] { return ran.load(); }, 5000));

    // A new name each time, so that no cached address spares the work.
    static int serial;
    char host[64];
    Result r;
    auto lookup = [&] {
        snprintf(host, sizeof host, "h%d.alloc.test", ++serial);
        r.calls = 0;
        r.code = 0;
        r.addr = 0;
        dns_query_start(host, on_resolved, on_failed, &r);
        testsupport::wait_for([&] { return r.calls.load() > 0; }, kSettleMs);
        dns_query_free(host, on_resolved, on_failed, &r);
        return r.calls.load() == 1 && r.addr.load() != 0;
    };
    long needed = alloc_fail::sweep([&](long) { return lookup(); },
                                    [&](long k, bool ok) {
                                        if (ok)
                                            return;
                                        EXPECT_EQ(r.calls.load(), 1) << "allocation " << k;
                                        EXPECT_TRUE(documented(r.code.load()))
                                            << "allocation " << k << ": " << r.code.load();
                                    },
                                    100);
    EXPECT_GT(needed, 0);
    EXPECT_TRUE(lookup());
}

}  // namespace

// The resolver's world for tests: a running loop, the resolver initialised,
// a scripted DNS server on the two built-in servers and three handler
// addresses, a switchable DNS-server handler, and a recorder of outcomes.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_responder.h"
#include "loop_fixture.h"
#include "netns.h"

namespace dnstest {

using testsupport::DnsReply;
using testsupport::DnsResponder;
using testsupport::DnsScript;

inline uint32_t ip(const char *dotted) {
    struct in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline std::string dotted(uint32_t addr) {
    char buf[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

constexpr const char *kServerA = "127.0.0.2";
constexpr const char *kServerB = "127.0.0.3";
constexpr const char *kServerC = "127.0.0.4";
constexpr const char *kFallback1 = "114.114.114.114";
constexpr const char *kFallback2 = "8.8.8.8";

// What the handler hands out; rc is its result.
struct HandlerConfig {
    std::atomic<uint32_t> servers[3];
    std::atomic<int> rc{0};
};
inline HandlerConfig g_handler;

inline int handler(uint32_t *a, uint32_t *b, uint32_t *c) {
    *a = g_handler.servers[0];
    *b = g_handler.servers[1];
    *c = g_handler.servers[2];
    return g_handler.rc;
}

inline void use_servers(const char *a, const char *b = nullptr, const char *c = nullptr) {
    g_handler.servers[0] = a ? ip(a) : 0;
    g_handler.servers[1] = b ? ip(b) : 0;
    g_handler.servers[2] = c ? ip(c) : 0;
    g_handler.rc = 0;
}

// Outcomes of one query user: every callback, with the thread it ran on.
struct Outcome {
    std::mutex m;
    std::vector<uint32_t> resolved;
    std::vector<int> failed;
    std::vector<std::thread::id> threads;
    size_t calls() {
        std::lock_guard<std::mutex> g(m);
        return resolved.size() + failed.size();
    }
    std::vector<uint32_t> addrs() {
        std::lock_guard<std::mutex> g(m);
        return resolved;
    }
    std::vector<int> codes() {
        std::lock_guard<std::mutex> g(m);
        return failed;
    }
    bool wait_calls(size_t n, int timeout_ms = 8000) {
        return looptest::wait_for([&] { return calls() >= n; }, timeout_ms);
    }
};

inline void on_resolved(uint32_t addr, void *user) {
    Outcome *o = static_cast<Outcome *>(user);
    std::lock_guard<std::mutex> g(o->m);
    o->resolved.push_back(addr);
    o->threads.push_back(std::this_thread::get_id());
}

inline void on_failed(void *user, int code) {
    Outcome *o = static_cast<Outcome *>(user);
    std::lock_guard<std::mutex> g(o->m);
    o->failed.push_back(code);
    o->threads.push_back(std::this_thread::get_id());
}

inline int start(const char *host, Outcome *o) { return dns_query_start(host, on_resolved, on_failed, o); }
inline int stop(const char *host, Outcome *o) { return dns_query_stop(host, on_resolved, on_failed, o); }
inline int forget(const char *host, Outcome *o) { return dns_query_free(host, on_resolved, on_failed, o); }

inline DnsScript answer(std::vector<std::string> addrs, int delay_ms = 0) {
    DnsReply r;
    r.addrs = std::move(addrs);
    r.delay_ms = delay_ms;
    return {r};
}

inline DnsResponder &responder() {
    static DnsResponder r;
    return r;
}

// Waits until the loop has run at least two full passes, so that every
// datagram that had reached the resolver's sockets has been dispatched.
inline void settle_loop() {
    for (int i = 0; i < 2; ++i)
        looptest::on_loop([] {});
}

class DnsWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        looptest::start_loop_once();
        dns_list_init();
        static std::once_flag once;
        std::call_once(once, [] {
            ASSERT_TRUE(responder().start({kFallback1, kFallback2, kServerA, kServerB, kServerC}));
        });
    }
    void SetUp() override {
        responder().reset();
        use_servers(kServerA);
        register_get_dns_server_handle(handler);
    }
    void TearDown() override {
        for (auto &f : to_free_)
            dns_query_free(f.first.c_str(), on_resolved, on_failed, f.second);
    }
    // Remembers a query for freeing at the end of the test.
    Outcome *user_for(const char *host) {
        outcomes_.emplace_back(new Outcome);
        to_free_.emplace_back(host, outcomes_.back().get());
        return outcomes_.back().get();
    }
    std::vector<std::unique_ptr<Outcome>> outcomes_;
    std::vector<std::pair<std::string, Outcome *>> to_free_;
};

}  // namespace dnstest

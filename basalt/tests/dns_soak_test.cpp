// Resolver soak: 64 lookups in flight for SOAK_SECONDS (default 10; make
// soak runs longer) against dnsmasq, while a hostile responder on the two
// built-in servers races every answer with forgeries: wrong ids, a wrong
// source port, a wrong source address, and a malformed answer with the
// right id whose A record claims no data but is followed by an address.
// Each answer starts the next lookup of its name. Every lookup must end
// (answer or documented error), and no forged address may ever be taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "basalt.h"
#include "dns_responder.h"
#include "netns.h"
#include "wait.h"

namespace {

using testsupport::DnsReply;

constexpr const char *kServer = "127.0.0.53";
constexpr const char *kGenuine = "10.40.0.1";
constexpr const char *kForged = "6.6.6.6";
constexpr int kInFlight = 64;

int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

uint32_t ip(const char *dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

std::atomic<uint32_t> g_server{0};
int servers(uint32_t *a, uint32_t *, uint32_t *) {
    *a = g_server;
    return 0;
}

struct Slot {
    char host[32];
};
Slot g_slots[kInFlight];
std::atomic<bool> g_running{true};
std::atomic<long> g_started{0}, g_resolved{0}, g_failed{0}, g_forged{0}, g_bad_code{0};

void on_resolved(uint32_t addr, void *user);
void on_failed(void *user, int code);

void restart(Slot *s) {
    dns_query_free(s->host, on_resolved, on_failed, s);  // forget the cache: ask again
    if (!g_running)
        return;
    g_started++;
    dns_query_start(s->host, on_resolved, on_failed, s);
}

void on_resolved(uint32_t addr, void *user) {
    g_resolved++;
    if (addr != ip(kGenuine))
        g_forged++;
    restart(static_cast<Slot *>(user));
}

void on_failed(void *user, int code) {
    g_failed++;
    if (code < DNS_ERR_NOMEM || code > DNS_ERR_TICK)
        g_bad_code++;
    restart(static_cast<Slot *>(user));
}

// The question section of an A query for name.
std::vector<uint8_t> question(const std::string &name) {
    std::vector<uint8_t> q;
    size_t pos = 0;
    while (pos < name.size()) {
        size_t dot = name.find('.', pos);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(uint8_t(dot - pos));
        q.insert(q.end(), name.begin() + long(pos), name.begin() + long(dot));
        pos = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// The forgeries sent for every query to a built-in server.
testsupport::DnsScript hostile(const std::string &name) {
    DnsReply wrong_id, wrong_port, wrong_source, malformed;
    wrong_id.form = DnsReply::kWrongId;
    wrong_port.form = DnsReply::kWrongPort;
    wrong_source.form = DnsReply::kWrongSource;
    wrong_id.addrs = wrong_port.addrs = wrong_source.addrs = {kForged};
    // An A record of RDLENGTH 0 followed by the forged address's bytes.
    DnsReply one;
    one.addrs = {kForged};
    malformed.raw = testsupport::dns_build_response(0, question(name), one);
    size_t rdlen = malformed.raw.size() - 6;
    malformed.raw[rdlen] = 0;
    malformed.raw[rdlen + 1] = 0;
    return {wrong_id, wrong_port, wrong_source, malformed};
}

TEST(DnsSoak, LookupsEndAndForgeriesAreRefused) {
    ASSERT_TRUE(testsupport::add_loopback_addr(kServer));
    testsupport::Dnsmasq dnsmasq;
    ASSERT_TRUE(dnsmasq.start(kServer, {std::string("--address=/soak.test/") + kGenuine}));
    testsupport::DnsResponder evil;
    ASSERT_TRUE(evil.start({"114.114.114.114", "8.8.8.8"}));
    for (int i = 0; i < kInFlight; ++i) {
        snprintf(g_slots[i].host, sizeof g_slots[i].host, "n%d.soak.test", i);
        evil.script("", g_slots[i].host, hostile(g_slots[i].host));
    }
    g_server = ip(kServer);
    ASSERT_EQ(inet_init(), 0);
    ASSERT_EQ(dns_list_init(), 0);
    ASSERT_EQ(register_get_dns_server_handle(servers), 0);
    std::thread([] { inet_start_loop(); }).detach();

    const int seconds = env_int("SOAK_SECONDS", 10);
    inet_lock();
    for (Slot &s : g_slots) {
        g_started++;
        dns_query_start(s.host, on_resolved, on_failed, &s);
    }
    inet_unlock();
    // The hostile responder records every query it answers: forgotten each
    // second, or a long soak holds them all (gigabytes over ten minutes).
    for (int s = 0; s < seconds; ++s) {
        sleep(1);
        evil.clear_log();
    }
    g_running = false;
    // Lookups still in flight end within the resolver's own 5 s time-out.
    EXPECT_TRUE(testsupport::wait_for(
        [] { return g_resolved + g_failed == g_started; }, 10000))
        << g_started << " started, " << g_resolved << " resolved, " << g_failed << " failed";
    printf("dns soak: %d s, %d in flight: %ld lookups, %ld resolved, %ld failed, %zu hostile replies, "
           "%ld forged addresses taken\n",
           seconds, kInFlight, g_started.load(), g_resolved.load(), g_failed.load(), evil.replies_sent(),
           g_forged.load());
    EXPECT_EQ(g_forged.load(), 0);
    EXPECT_EQ(g_bad_code.load(), 0);
    EXPECT_GT(g_resolved.load(), kInFlight);
}

}  // namespace

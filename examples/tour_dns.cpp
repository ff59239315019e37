// Resolver: names resolved through dnsmasq inside the demo's namespace, the
// cache handing out one address per start, the literal shortcut, and a
// failure code. The two built-in servers are a scripted server on lo here.
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include "basalt.h"
#include "dns_responder.h"
#include "tour.h"

namespace {

// Runs lookups one after another and checks each outcome. lookup() clears a Result, starts a query
// with it as the user pointer, and polls its done flag, which resolved() or failed() sets last.
// run() needs its order: the loop and the server list come first, then g_server and the handle
// that serves it, then both servers, and only then the lookups.
constexpr const char *kServer = "127.0.0.53";
uint32_t g_server;

// Fills only the first server; the other two outputs stay as the caller set them.
int servers(uint32_t *first, uint32_t *, uint32_t *) {
    *first = g_server;
    return 0;
}

struct Result {
    std::atomic<int> done{0};
    uint32_t addr = 0;
    int code = 0;
};

std::string dotted(uint32_t addr) {
    char buf[INET_ADDRSTRLEN];
    struct in_addr a;
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// The plain field is written before the atomic flag, so the thread that sees done set in lookup()
// also sees the address.
void resolved(uint32_t addr, void *user) {
    Result *r = static_cast<Result *>(user);
    r->addr = addr;
    r->done = 1;
}

void failed(void *user, int code) {
    Result *r = static_cast<Result *>(user);
    r->code = code;
    r->done = 1;
}

// Starts one lookup and waits for its callback; returns false on time-out.
bool lookup(const char *host, Result *r) {
    // run() passes the same Result for all four camera lookups, so a flag left from the previous
    // one would end the wait at once.
    r->done = 0;
    r->addr = 0;
    r->code = 0;
    int64_t t0 = ozmo_get_us();
    dns_query_start(host, resolved, failed, r);
    // Sampled right after the start call: a callback that has already run by now is what the
    // output reports as "at once".
    bool now = r->done.load();
    // Eight seconds, in the microseconds of ozmo_get_us().
    int64_t give_up = t0 + 8000000;
    while (!r->done.load() && ozmo_get_us() < give_up)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (!r->done.load()) {
        printf("  %-26s no answer\n", host);
        return false;
    }
    double ms = (ozmo_get_us() - t0) / 1000.0;
    const char *how = now ? "at once (cache or literal)" : "after a query";
    // Zero means no address, since only resolved() stores one; failed() leaves addr as lookup()
    // cleared it.
    if (r->addr)
        printf("  %-26s -> %-12s %s, %.2f ms\n", host, dotted(r->addr).c_str(), how, ms);
    else
        printf("  %-26s -> failed with code %d, %.2f ms\n", host, r->code, ms);
    return true;
}

int run() {
    if (!tour::isolated()) {
        printf("  skipped: the resolver also asks public servers, and there is no private "
               "namespace to keep them on lo\n");
        return 0;
    }
    tour::start_loop();
    dns_list_init();
    // Stored in network byte order, and before registration, because servers() hands this value
    // out.
    inet_pton(AF_INET, kServer, &g_server);
    register_get_dns_server_handle(servers);

    // The built-in servers refuse everything, so failures come quickly.
    testsupport::DnsResponder builtin;
    if (!builtin.start({"114.114.114.114", "8.8.8.8"}))
        return 1;
    testsupport::DnsReply refused;
    // DNS response code 5 is REFUSED.
    refused.rcode = 5;
    builtin.script("", "", {refused});

    testsupport::Dnsmasq dnsmasq;
    if (!dnsmasq.start(kServer, {"--host-record=camera.example,10.0.0.11",
                                 "--host-record=camera.example,10.0.0.12",
                                 "--host-record=camera.example,10.0.0.13",
                                 "--host-record=ntp.example,10.0.0.20"})) {
        printf("  dnsmasq is not available\n");
        return 1;
    }
    printf("  dnsmasq serves camera.example (3 addresses) and ntp.example on %s\n", kServer);

    Result camera, ntp, literal, missing;
    bool ok = true;
    printf("  four starts for camera.example: one query, two cache hits, a new query\n");
    // ok stands last in the condition, so each lookup still runs after an earlier failure, and one
    // failure keeps the result false.
    for (int i = 0; i < 4; ++i)
        ok = lookup("camera.example", &camera) && camera.addr && ok;
    ok = lookup("ntp.example/path/ignored", &ntp) && ntp.addr && ok;
    ok = lookup("10.1.2.3", &literal) && literal.addr && ok;
    ok = lookup("missing.example", &missing) && missing.code == DNS_ERR_RESPONSE && ok;
    printf("  (%d = every server answered with an error code)\n", DNS_ERR_RESPONSE);

    // Takes the same host text, callbacks and Result as the start call, while the Results, locals
    // of run(), still exist.
    dns_query_free("camera.example", resolved, failed, &camera);
    dns_query_free("ntp.example/path/ignored", resolved, failed, &ntp);
    dns_query_free("missing.example", resolved, failed, &missing);
    dnsmasq.stop();
    builtin.stop();
    return ok ? 0 : 1;
}

}  // namespace

TOUR(30, "DNS: resolving through dnsmasq, cache rotation and a failure", run)

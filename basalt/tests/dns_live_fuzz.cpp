// Fuzz target for a live lookup's receive path: in a private network
// namespace (the two built-in servers on its lo), a lookup runs on a real
// event loop; the fuzzer plays both servers, reads the two queries, and
// answers the one to 114.114.114.114 with the input as one UDP datagram.
// Two refusals (rcode 2) from the servers then close the lookup, so every
// round ends at once with an answer or a failure.
//
// Properties: every lookup ends exactly once; an address is delivered only
// when the datagram came from the asked server's port 53 with the id it was
// sent, and only an address that the datagram holds.
//
// Input: byte 0 steers: bit 0 keeps the datagram's own first two bytes as its
// id (otherwise they become the id sent), bit 1 sends it from port 5353,
// bit 2 from an address that was not asked. The rest is the datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "basalt.h"
#include "netns.h"

namespace {

constexpr const char *kAsked = "114.114.114.114";
constexpr const char *kOther = "8.8.8.8";
constexpr const char *kUnasked = "127.0.0.9";
constexpr const char *kHost = "fuzz.example";
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kWrongPort = 5353;
constexpr size_t kRecvBufSize = 1512;  // what the resolver reads of a datagram
constexpr size_t kMaxDatagram = 4096;
constexpr int kWaitMs = 10000;  // generous: the refusals end the lookup at once
constexpr uint8_t kKeepId = 1, kFromWrongPort = 2, kFromUnasked = 4;
constexpr uint16_t kRefusal = 0x8182;  // response, recursion, SERVFAIL

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "dns_live_fuzz: %s\n", what);
    abort();
}

sockaddr_in addr_of(const char *dotted, uint16_t port) {
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

int bound_udp(const char *dotted, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = addr_of(dotted, port);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        die("cannot bind a server socket");
    return fd;
}

int handler(uint32_t *first, uint32_t *second, uint32_t *third) {
    *first = inet_addr(kAsked);
    *second = *third = 0;
    return 0;
}

// What the lookup reported, filled in on the loop thread.
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> resolved;
    int failures = 0;

    size_t calls() { return resolved.size() + static_cast<size_t>(failures); }
    void reset() {
        std::lock_guard<std::mutex> g(m);
        resolved.clear();
        failures = 0;
    }
    bool wait_first() {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return calls() > 0; });
    }
};

void on_resolved(uint32_t addr, void *user) {
    Outcome *o = static_cast<Outcome *>(user);
    std::lock_guard<std::mutex> g(o->m);
    o->resolved.push_back(addr);
    o->cv.notify_all();
}

void on_failed(void *user, int) {
    Outcome *o = static_cast<Outcome *>(user);
    std::lock_guard<std::mutex> g(o->m);
    o->failures++;
    o->cv.notify_all();
}

struct Server {
    int asked, other, wrong_port, unasked;
};

struct Query {
    sockaddr_in client;
    uint16_t id;
    std::vector<uint8_t> bytes;
};

Server *make_world() {
    const char *addrs[] = {kAsked, kOther};
    if (!testsupport::enter_private_netns(addrs, 2))
        die("no private network namespace: refusing to send");
    static Server s;
    s = {bound_udp(kAsked, kDnsPort), bound_udp(kOther, kDnsPort), bound_udp(kAsked, kWrongPort),
         bound_udp(kUnasked, kDnsPort)};
    if (inet_init() != 0)
        die("inet_init");
    std::thread([] { inet_start_loop(); }).detach();
    dns_list_init();
    register_get_dns_server_handle(handler);
    return &s;
}

Server *world() {
    static Server *s = make_world();
    return s;
}

Query read_query(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    uint8_t buf[kRecvBufSize];
    Query q;
    socklen_t alen = sizeof q.client;
    ssize_t n = poll(&p, 1, kWaitMs) == 1 ? recvfrom(fd, buf, sizeof buf, 0,
                                                      reinterpret_cast<sockaddr *>(&q.client), &alen)
                                          : -1;
    if (n < 12)
        die("the lookup sent no query");
    q.id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    q.bytes.assign(buf, buf + n);
    return q;
}

void send_to(int fd, const Query &q, const uint8_t *buf, size_t len) {
    sendto(fd, buf, len, 0, reinterpret_cast<const sockaddr *>(&q.client), sizeof q.client);
}

// The query sent back as a refusal, its question echoed as a server does:
// a refusal without the question would be no answer to it.
void refuse(int fd, const Query &q) {
    std::vector<uint8_t> r = q.bytes;
    r[2] = kRefusal >> 8, r[3] = kRefusal & 0xff;
    send_to(fd, q, r.data(), r.size());
}

bool holds(const uint8_t *buf, size_t len, uint32_t addr) {
    for (size_t i = 0; i + sizeof addr <= len; ++i)
        if (memcmp(buf + i, &addr, sizeof addr) == 0)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > kMaxDatagram)
        return 0;
    Server *s = world();
    uint8_t mode = data[0];
    std::vector<uint8_t> dgram(data + 1, data + size);
    static Outcome outcome;
    outcome.reset();

    dns_query_start(kHost, on_resolved, on_failed, &outcome);
    Query asked = read_query(s->asked);
    Query other = read_query(s->other);
    bool id_right = !(mode & kKeepId) && dgram.size() >= 2;
    if (id_right) {
        dgram[0] = static_cast<uint8_t>(asked.id >> 8);
        dgram[1] = static_cast<uint8_t>(asked.id);
    } else if (dgram.size() >= 2) {
        id_right = (dgram[0] << 8 | dgram[1]) == asked.id;
    }
    int from = (mode & kFromUnasked) ? s->unasked : (mode & kFromWrongPort) ? s->wrong_port : s->asked;
    bool genuine = from == s->asked && id_right;
    send_to(from, asked, dgram.data(), dgram.size());
    refuse(s->asked, asked);
    refuse(s->other, other);

    if (!outcome.wait_first())
        die("the lookup never ended");
    dns_query_free(kHost, on_resolved, on_failed, &outcome);
    std::lock_guard<std::mutex> g(outcome.m);
    if (outcome.calls() != 1)
        die("the lookup reported more than once");
    size_t seen = dgram.size() < kRecvBufSize ? dgram.size() : kRecvBufSize;
    for (uint32_t a : outcome.resolved) {
        if (!genuine)
            die("an address was taken from a datagram nobody asked for");
        if (!holds(dgram.data(), seen, a))
            die("an address was delivered that the datagram does not hold");
    }
    return 0;
}

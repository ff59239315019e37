#include "dns_responder.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace testsupport {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kWrongPort = 5353;

int64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void put16(std::vector<uint8_t> *v, uint16_t x) {
    v->push_back(static_cast<uint8_t>(x >> 8));
    v->push_back(static_cast<uint8_t>(x));
}

void put32(std::vector<uint8_t> *v, uint32_t x) {
    put16(v, static_cast<uint16_t>(x >> 16));
    put16(v, static_cast<uint16_t>(x));
}

void put_name(std::vector<uint8_t> *v, const std::string &dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        v->push_back(static_cast<uint8_t>(dot - start));
        v->insert(v->end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    v->push_back(0);
}

int bind_udp(const std::string &addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool dns_parse_question(const uint8_t *pkt, size_t len, std::vector<uint8_t> *question,
                        std::string *name) {
    size_t pos = 12;
    name->clear();
    while (pos < len && pkt[pos] != 0) {
        size_t label = pkt[pos];
        if (label > 63 || pos + 1 + label > len)
            return false;
        if (!name->empty())
            name->push_back('.');
        name->append(reinterpret_cast<const char *>(pkt + pos + 1), label);
        pos += 1 + label;
    }
    if (pos + 5 > len)
        return false;
    question->assign(pkt + 12, pkt + pos + 5);
    return true;
}

std::vector<uint8_t> dns_wire_name(const std::string &dotted) {
    std::vector<uint8_t> v;
    put_name(&v, dotted);
    return v;
}

std::vector<uint8_t> dns_build_response(uint16_t id, const std::vector<uint8_t> &question,
                                        const DnsReply &reply) {
    std::vector<uint8_t> v;
    put16(&v, id);
    uint16_t flags = 0x0100 | 0x0080 | (reply.rcode & 0xf);  // RD echoed, RA
    if (reply.response_flag)
        flags |= 0x8000;
    put16(&v, flags);
    put16(&v, 1);
    put16(&v, static_cast<uint16_t>(reply.cnames + reply.addrs.size()));
    put16(&v, 0);
    put16(&v, 0);
    v.insert(v.end(), question.begin(), question.end());
    uint16_t owner = 0xC00C;  // the question's name
    for (int i = 0; i < reply.cnames; ++i) {
        put16(&v, owner);
        put16(&v, kTypeCname);
        put16(&v, 1);
        put32(&v, 60);
        std::vector<uint8_t> target;
        put_name(&target, "alias" + std::to_string(i) + ".example");
        put16(&v, static_cast<uint16_t>(target.size()));
        owner = static_cast<uint16_t>(0xC000 | v.size());  // next owner: this target
        v.insert(v.end(), target.begin(), target.end());
    }
    for (const std::string &a : reply.addrs) {
        put16(&v, owner);
        put16(&v, kTypeA);
        put16(&v, 1);
        put32(&v, 60);
        put16(&v, 4);
        struct in_addr in;
        inet_pton(AF_INET, a.c_str(), &in);
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&in.s_addr);
        v.insert(v.end(), b, b + 4);
    }
    return v;
}

bool DnsResponder::start(const std::vector<std::string> &servers) {
    for (const std::string &s : servers) {
        Endpoint ep;
        ep.addr = s;
        ep.fd53 = bind_udp(s, 53);
        ep.fd5353 = bind_udp(s, kWrongPort);
        endpoints_.push_back(ep);
        if (ep.fd53 < 0 || ep.fd5353 < 0) {
            stop();
            return false;
        }
    }
    stranger_fd_ = bind_udp(kStranger, 53);
    // A tap for every protocol: the kernel hands a frame to those before
    // the IP stack, so a query's copy is queued here before the query
    // reaches a server socket. A tap for IP alone on one device comes after
    // the stack and can still be on its way when the query is read.
    capture_fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (capture_fd_ >= 0) {
        struct sockaddr_ll ll = {};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_ALL);
        ll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        bind(capture_fd_, reinterpret_cast<struct sockaddr *>(&ll), sizeof ll);
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stranger_fd_ < 0 || wake_fd_ < 0) {
        stop();
        return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void DnsResponder::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(mu_);
            stopping_ = true;
        }
        uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (Endpoint &ep : endpoints_) {
        if (ep.fd53 >= 0)
            close(ep.fd53);
        if (ep.fd5353 >= 0)
            close(ep.fd5353);
    }
    endpoints_.clear();
    if (stranger_fd_ >= 0)
        close(stranger_fd_);
    if (capture_fd_ >= 0)
        close(capture_fd_);
    capture_fd_ = -1;
    if (wake_fd_ >= 0)
        close(wake_fd_);
    stranger_fd_ = wake_fd_ = -1;
}

void DnsResponder::script(const std::string &server, const std::string &name, DnsScript s) {
    std::lock_guard<std::mutex> g(mu_);
    scripts_[{server, name}] = std::move(s);
}

void DnsResponder::reset() {
    std::lock_guard<std::mutex> g(mu_);
    scripts_.clear();
    log_.clear();
}

void DnsResponder::clear_log() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<DnsQueryLog>().swap(log_);
}

std::vector<DnsQueryLog> DnsResponder::log() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<DnsQueryLog> out = log_;
    std::stable_sort(out.begin(), out.end(),
                     [](const DnsQueryLog &a, const DnsQueryLog &b) { return a.order < b.order; });
    return out;
}

size_t DnsResponder::query_count() {
    std::lock_guard<std::mutex> g(mu_);
    return log_.size();
}

size_t DnsResponder::replies_sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
}

void DnsResponder::flush() {
    std::unique_lock<std::mutex> g(mu_);
    uint64_t ticket = ++flush_asked_;
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    cv_.wait_for(g, std::chrono::seconds(10), [&] { return flush_done_ >= ticket; });
}

bool DnsResponder::wait_replies_sent(int timeout_ms) {
    flush();
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pending_.empty(); });
}

DnsScript DnsResponder::lookup(const std::string &server, const std::string &name) {
    const std::pair<std::string, std::string> keys[] = {
        {server, name}, {server, ""}, {"", name}, {"", ""}};
    for (const auto &k : keys) {
        auto it = scripts_.find(k);
        if (it != scripts_.end())
            return it->second;
    }
    return {};
}

void DnsResponder::answer(const Endpoint &ep, const uint8_t *pkt, size_t len, uint32_t from_addr,
                          uint16_t from_port) {
    std::vector<uint8_t> question;
    std::string name;
    if (len < 12 || !dns_parse_question(pkt, len, &question, &name))
        return;
    uint16_t id = static_cast<uint16_t>(pkt[0] << 8 | pkt[1]);
    uint16_t qtype = static_cast<uint16_t>(question[question.size() - 4] << 8 |
                                           question[question.size() - 3]);
    // The tap copy of this datagram reached the capture socket before the
    // datagram reached ours, but possibly after the pass's capture drain.
    drain_capture();
    std::lock_guard<std::mutex> g(mu_);
    struct in_addr to;
    inet_pton(AF_INET, ep.addr.c_str(), &to);
    uint64_t order = ~0ull;
    auto seen = sent_order_.find(std::make_tuple(to.s_addr, from_port, id));
    if (seen != sent_order_.end()) {
        order = seen->second;
        sent_order_.erase(seen);
    }
    log_.push_back({ep.addr, name, id, qtype, from_port, order});
    for (const DnsReply &r : lookup(ep.addr, name)) {
        for (int copy = 0; copy < r.copies; ++copy) {
            // Any value but 0 keeps a wrong id wrong.
            uint16_t wrong = static_cast<uint16_t>(0x5a5a + copy);
            uint16_t rid = r.form == DnsReply::kWrongId ? static_cast<uint16_t>(id ^ (wrong ? wrong : 1)) : id;
            std::vector<uint8_t> bytes = r.raw.empty() ? dns_build_response(rid, question, r) : r.raw;
            if (!r.raw.empty() && r.patch_id && bytes.size() >= 2) {
                bytes[0] = static_cast<uint8_t>(rid >> 8);
                bytes[1] = static_cast<uint8_t>(rid);
            }
            int fd = r.form == DnsReply::kWrongPort     ? ep.fd5353
                     : r.form == DnsReply::kWrongSource ? stranger_fd_
                                                        : ep.fd53;
            int64_t paced_ms = r.copies_per_ms > 0 ? copy / r.copies_per_ms : 0;
            pending_.push_back({mono_ns() + (r.delay_ms + paced_ms) * 1000000LL, fd, from_addr,
                                from_port, bytes});
        }
    }
}

void DnsResponder::drain_capture() {
    if (capture_fd_ < 0)
        return;
    for (;;) {
        uint8_t buf[256];
        struct sockaddr_ll from = {};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(capture_fd_, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n < 0)
            return;
        // Each datagram crosses lo twice (out, then in); count it once.
        if (from.sll_pkttype != PACKET_HOST || from.sll_protocol != htons(ETH_P_IP) || n < 20 ||
            buf[9] != IPPROTO_UDP)
            continue;
        size_t ihl = (buf[0] & 0xf) * 4u;
        if (static_cast<size_t>(n) < ihl + 8 + 2)
            continue;
        const uint8_t *udp = buf + ihl;
        uint16_t dport = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
        if (dport != 53)
            continue;
        uint32_t dst;
        memcpy(&dst, buf + 16, 4);
        uint16_t sport = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
        uint16_t id = static_cast<uint16_t>(udp[8] << 8 | udp[9]);
        std::lock_guard<std::mutex> g(mu_);
        sent_order_[std::make_tuple(dst, sport, id)] = captured_++;
    }
}

void DnsResponder::drain(const Endpoint &ep) {
    for (;;) {
        uint8_t buf[1600];
        struct sockaddr_in from = {};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(ep.fd53, buf, sizeof buf, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n < 0)
            return;
        answer(ep, buf, static_cast<size_t>(n), from.sin_addr.s_addr, ntohs(from.sin_port));
    }
}

void DnsResponder::send_due(int64_t now_ns) {
    std::lock_guard<std::mutex> g(mu_);
    // One pass that keeps the replies not yet due: a flood of thousands of
    // replies must not cost a quadratic number of moves.
    // A full send buffer keeps the rest for the next pass, in order: a
    // scripted reply is never lost on our side.
    std::vector<Pending> later;
    bool blocked = false;
    for (Pending &p : pending_) {
        if (blocked || p.due_ns > now_ns) {
            later.push_back(std::move(p));
            continue;
        }
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(p.to_port);
        to.sin_addr.s_addr = p.to_addr;
        if (sendto(p.fd, p.bytes.data(), p.bytes.size(), 0,
                   reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
            blocked = true;
            later.push_back(std::move(p));
            continue;
        }
        sent_++;
    }
    pending_.swap(later);
    cv_.notify_all();
}

void DnsResponder::run() {
    std::vector<struct pollfd> fds;
    for (const Endpoint &ep : endpoints_)
        fds.push_back({ep.fd53, POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_)
                return;
            int64_t now = mono_ns();
            for (const Pending &p : pending_) {
                int ms = p.due_ns <= now ? 0 : static_cast<int>((p.due_ns - now) / 1000000 + 1);
                if (timeout < 0 || ms < timeout)
                    timeout = ms;
            }
        }
        poll(fds.data(), fds.size(), timeout);
        uint64_t flushes = 0;
        (void)!read(wake_fd_, &flushes, sizeof flushes);
        {
            std::lock_guard<std::mutex> g(mu_);
            flushes = flush_asked_;
        }
        // Every socket is drained on every pass: a query sent before a flush
        // request is then handled before that request is acknowledged. The
        // capture goes first: a datagram is tapped before it is delivered.
        drain_capture();
        for (const Endpoint &ep : endpoints_)
            drain(ep);
        send_due(mono_ns());
        std::lock_guard<std::mutex> g(mu_);
        flush_done_ = flushes;
        cv_.notify_all();
    }
}

bool Dnsmasq::start(const std::string &listen_addr, const std::vector<std::string> &records) {
    char tmpl[] = "/tmp/dnsmasq_XXXXXX";
    if (!mkdtemp(tmpl))
        return false;
    dir_ = tmpl;
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "-C",
                                     "/dev/null",
                                     "--port=53",
                                     "--listen-address=" + listen_addr,
                                     "--bind-interfaces",
                                     "--user=root",
                                     "--pid-file=" + dir_ + "/pid",
                                     "--dhcp-leasefile=" + dir_ + "/leases"};
    args.insert(args.end(), records.begin(), records.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        return false;
    if (pid_ == 0) {
        execvp("dnsmasq", argv.data());
        _exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (answers(listen_addr))
            return true;
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
    }
    return false;
}

// One query of our own for a name it cannot know: any answer means ready.
bool Dnsmasq::answers(const std::string &addr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    static const uint8_t probe[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                    5, 'p', 'r', 'o', 'b', 'e', 0, 0, 1, 0, 1};
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    sendto(fd, probe, sizeof probe, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    struct pollfd p = {fd, POLLIN, 0};
    bool ok = poll(&p, 1, 50) == 1;
    close(fd);
    return ok;
}

void Dnsmasq::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (!dir_.empty()) {
        unlink((dir_ + "/pid").c_str());
        unlink((dir_ + "/leases").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
}

}  // namespace testsupport

// A scripted DNS server for tests: it listens on UDP port 53 of the addresses
// it is given (inside the test's private network namespace) and answers each
// query as its script says: with records, late, with an error code, with a
// wrong id, from a wrong port or address, with raw bytes, or not at all.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace testsupport {

struct DnsReply {
    enum Form {
        kAnswer,       // from the asked address and port 53, with the query's id
        kWrongId,      // the same, with another id
        kWrongPort,    // from the asked address, port 5353
        kWrongSource,  // from port 53 of an address that was not asked
    };
    Form form = kAnswer;
    std::vector<std::string> addrs;  // A records, in this order
    int cnames = 0;                  // CNAME records in front of the A records
    int rcode = 0;
    bool response_flag = true;
    int delay_ms = 0;
    // Sent this many times back to back; a kWrongId reply then carries a
    // different wrong id each time, as from a sender guessing ids.
    int copies = 1;
    int copies_per_ms = 0;  // pace of the copies; 0: all at once
    // When not empty, sent instead of a built response; its first two bytes
    // are replaced by the id the form calls for when patch_id is set.
    std::vector<uint8_t> raw;
    bool patch_id = true;
};

// The replies to one query, each sent after its own delay. Empty: silence.
using DnsScript = std::vector<DnsReply>;

struct DnsQueryLog {
    std::string server;  // dotted address the query was sent to
    std::string name;    // QNAME in dotted form
    uint16_t id;
    uint16_t qtype;
    uint16_t src_port;
    uint64_t order;  // position of the datagram in lo's traffic
};

// The question section of a query datagram (QNAME, QTYPE, QCLASS) and the
// dotted QNAME; false when the datagram holds no complete question.
bool dns_parse_question(const uint8_t *pkt, size_t len, std::vector<uint8_t> *question,
                        std::string *name);

// A dotted name in wire form: each label behind its length byte, then the
// zero byte (no compression).
std::vector<uint8_t> dns_wire_name(const std::string &dotted);

// A response to the given question with reply's records and flags.
std::vector<uint8_t> dns_build_response(uint16_t id, const std::vector<uint8_t> &question,
                                        const DnsReply &reply);

class DnsResponder {
public:
    // Address from which kWrongSource replies come (bound by start()).
    static constexpr const char *kStranger = "127.0.0.250";

    DnsResponder() = default;
    ~DnsResponder() { stop(); }
    DnsResponder(const DnsResponder &) = delete;
    DnsResponder &operator=(const DnsResponder &) = delete;

    // Binds port 53 and 5353 on every server address and starts serving;
    // false when a bind fails.
    bool start(const std::vector<std::string> &servers);
    void stop();

    // Script for queries to server ("" for any) for name ("" for any); the
    // most specific one applies: server and name, server, name, any.
    void script(const std::string &server, const std::string &name, DnsScript s);
    // Forgets every script (so all servers fall silent) and the log.
    void reset();
    // Forgets the log (and the memory it held), keeping the scripts: a
    // long-running test calls it as it goes, or the log grows with every
    // query it serves.
    void clear_log();

    std::vector<DnsQueryLog> log();  // in arrival order
    size_t query_count();
    size_t replies_sent();
    // Returns once every query that reached the sockets before the call has
    // been logged and its replies scheduled.
    void flush();
    // Waits (bounded) until no scheduled reply is left; false on time-out.
    bool wait_replies_sent(int timeout_ms = 10000);

private:
    struct Endpoint {
        std::string addr;
        int fd53 = -1;
        int fd5353 = -1;
    };
    struct Pending {
        int64_t due_ns;
        int fd;
        uint32_t to_addr;
        uint16_t to_port;
        std::vector<uint8_t> bytes;
    };

    void run();
    void drain_capture();
    void drain(const Endpoint &ep);
    void answer(const Endpoint &ep, const uint8_t *pkt, size_t len, uint32_t from_addr,
                uint16_t from_port);
    void send_due(int64_t now_ns);
    DnsScript lookup(const std::string &server, const std::string &name);

    std::vector<Endpoint> endpoints_;
    int stranger_fd_ = -1;
    // A packet socket on lo sees the queries in the order they were sent,
    // which the per-server sockets cannot tell.
    int capture_fd_ = -1;
    uint64_t captured_ = 0;
    std::map<std::tuple<uint32_t, uint16_t, uint16_t>, uint64_t> sent_order_;
    int wake_fd_ = -1;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, DnsScript> scripts_;
    std::vector<DnsQueryLog> log_;
    std::vector<Pending> pending_;
    size_t sent_ = 0;
    uint64_t flush_asked_ = 0;
    uint64_t flush_done_ = 0;
};

// dnsmasq as a real DNS server: started as a child process (so it lives in
// the caller's network namespace) with no upstream, no hosts file and no
// configuration file, on port 53 of one address, serving the given records
// ("--host-record=...", "--address=/.../..."). Its pid and lease files live
// in a temporary directory removed by stop().
class Dnsmasq {
public:
    Dnsmasq() = default;
    ~Dnsmasq() { stop(); }
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;

    // False when it cannot be started or does not answer within 10 s.
    bool start(const std::string &listen_addr, const std::vector<std::string> &records);
    void stop();

private:
    bool answers(const std::string &addr);

    int pid_ = -1;
    std::string dir_;
};

}  // namespace testsupport

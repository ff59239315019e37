// Internal interfaces of the DNS family: the bounded cores behind the
// exported packet functions, the query record, and the seams that the
// family's own tests and fuzz target reach by linking the sources statically.
// Nothing here is exported from the shared library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "basalt.h"

namespace basalt {
namespace dns {

constexpr size_t kRecvBufSize = 1512;  // one response datagram at most
constexpr int kMaxAddrs = 8;           // cached addresses per query
constexpr int kMaxSent = 5;            // three handler servers + two fallbacks
constexpr int kTicksPerAttempt = 5;
constexpr int kCacheLifetimeS = 3600;
constexpr unsigned kSweepIntervalS = 300;
constexpr uint16_t kDnsPort = 53;
constexpr int kHeaderLen = 12;

// A query datagram in wire form.
struct QueryPacket {
    uint8_t bytes[kHeaderLen + 260];
    size_t len;
    uint16_t id;
};

// Encodes host's A query with a fresh random id; false when host is null or
// empty or its name part exceeds 254 characters.
bool build_query(const char *host, QueryPacket *out);

// Sends host's query to server:53 on sock; 0 and the id used, or -1.
int send_query(const char *host, uint32_t server, int sock, uint16_t *id_out);

// Opens a non-blocking UDP socket and sends the query on it; 0 with the
// socket in *sock_out and the id in *id_out, or -1 and nothing changed.
int open_query(const char *host, uint32_t server, int *sock_out, uint16_t *id_out);

// Stores up to max A-record addresses of the len-byte response in addrs, in
// answer order, and returns how many. *intact becomes false when the header,
// the question or a record it had to walk does not fit in len: the response
// is then malformed as a whole (the count tells what came before the fault).
int parse_answers(const uint8_t *resp, size_t len, int question_len, uint32_t *addrs, int max,
                  bool *intact);

struct SentQuery {
    uint32_t server;  // network byte order
    uint16_t id;
};

struct Query {
    list_head link;
    int sock;
    int watch_id;
    int tick_id;
    int8_t pending;
    char host[DNS_HOST_MAX];
    int question_len;
    int stamp;
    int ticks_left;
    uint32_t next_index;
    uint32_t count;
    uint32_t addrs[kMaxAddrs];
    SentQuery sent[kMaxSent];
    int sent_count;
    dns_resolved_cb on_resolved;
    dns_failed_cb on_failed;
    void *user;
};

// The answer handler's work once a datagram of len bytes has arrived from
// from_addr:from_port (network order address, host order port) for q.
// Caller holds the resolver lock. q may be freed by a callback it calls.
void take_datagram(Query *q, const uint8_t *buf, size_t len, uint32_t from_addr,
                   uint16_t from_port);

// Clock seam: the uptime reading behind stamps and cache ages.
using UptimeFn = int (*)();
void set_uptime_source(UptimeFn fn);

// Runs the 300-second sweep now (as the timer would).
void sweep_now();

}  // namespace dns
}  // namespace basalt

// Internal interfaces of the DNS family: the bounded cores behind the
// exported packet functions, the query record, and the seams that the
// family's own tests and fuzz target reach by linking the sources statically.
// Nothing here is exported from the shared library.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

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

// Random transaction ids drawn from one batch of kernel randomness, so that
// an attempt asking several servers reads the kernel's source once. A
// zero-initialised source is empty and fills itself on first use.
constexpr int kIdBatchWords = 8;
struct IdSource {
    uint16_t words[kIdBatchWords];
    int next;
    int filled;
};

// Encodes host's A query with a fresh random id from ids; false when host is
// null or empty, its name part exceeds 254 characters, or no randomness can
// be had without blocking.
bool build_query(const char *host, IdSource *ids, QueryPacket *out);

// True when the response's question section is exactly the one a query for
// host carries (one question; the name compared without regard to ASCII
// case, as DNS names are).
bool question_matches(const uint8_t *resp, size_t len, const char *host);

// One prepared query and, after send_queries, whether it went out.
struct OutgoingQuery {
    QueryPacket pkt;
    uint32_t server;  // network byte order
    bool sent;
};

// Sends the n queries on sock to port 53 of their servers, in order, with as
// few system calls as the kernel allows; a query that cannot be sent is
// skipped. Returns how many went out.
int send_queries(int sock, OutgoingQuery *queries, int n);

// Sends host's query to server:53 on sock; 0 and the id used, or -1.
int send_query(const char *host, uint32_t server, int sock, uint16_t *id_out);

// Opens a non-blocking UDP socket and sends the query on it; 0 with the
// socket in *sock_out and the id in *id_out, or -1 and nothing changed.
int open_query(const char *host, uint32_t server, int *sock_out, uint16_t *id_out);

// Stores up to max A-record addresses of the len-byte response in addrs, in
// answer order, and returns how many; only records owned by the question's
// name or by the target of a CNAME read before them count. *intact becomes
// false when the header, the question or a record it had to walk does not
// fit in len, or a name in them cannot be decoded (pointers that do not lead
// backwards, over 255 bytes): the response is then malformed as a whole (the
// count tells what came before the fault).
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
    uint32_t attempt;  // tells one attempt of the record from the next
    // The code of the last datagram that came with a query's id and address
    // but was no answer to it (0: none); reported if the attempt times out.
    int rejected;
    dns_resolved_cb on_resolved;
    dns_failed_cb on_failed;
    void *user;
    // Threads of the two indexes (dns_index.cpp).
    Query *key_next;
    Query *sock_next;
    uint32_t key_hash;
    size_t host_len;
};

// The indexes beside the list; every call with dns_lock held. A record is
// in the key index from creation to its free, and in the socket index while
// its attempt holds a socket (added once sock is set, removed before the
// socket is closed, so a reused descriptor number never finds it).
void index_add(Query *q);
void index_remove(Query *q);
Query *index_find(const char *host, dns_resolved_cb on_resolved, dns_failed_cb on_failed,
                  void *user);
void sock_index_add(Query *q);
void sock_index_remove(Query *q);
Query *sock_index_find(int fd);

// The answer handler's work once a datagram of len bytes has arrived from
// from_addr:from_port (network order address, host order port) for q.
// Caller holds the resolver lock. q may be freed by a callback it calls.
void take_datagram(Query *q, const uint8_t *buf, size_t len, uint32_t from_addr,
                   uint16_t from_port);

// Randomness seams: the raw getrandom system call (bytes or -1 with errno)
// and the device read when it is unavailable. Null restores the real ones.
using GetrandomFn = long (*)(void *buf, size_t len, unsigned flags);
void set_getrandom(GetrandomFn fn);
void set_random_device(const char *path);

// The kernel's multiple-message send, laid out as the kernel's struct
// mmsghdr (C libraries of the board may not declare it).
struct MmsgHdr {
    struct msghdr msg_hdr;
    unsigned int msg_len;
};
// Seam for the sendmmsg system call (count sent or -1 with errno); null
// restores the real one.
using SendmmsgFn = long (*)(int fd, MmsgHdr *vec, unsigned vlen, int flags);
void set_sendmmsg(SendmmsgFn fn);

// Clock seam: the uptime reading behind stamps and cache ages.
using UptimeFn = int (*)();
void set_uptime_source(UptimeFn fn);

// Runs the 300-second sweep now (as the timer would).
void sweep_now();

}  // namespace dns
}  // namespace basalt

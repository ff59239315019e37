// DNS packets: A queries for a host's name part and the extraction of IPv4
// addresses from responses.
//
// Transaction ids come from the kernel's random source: a predictable id
// would let an off-path sender forge answers. Parsing never trusts ANCOUNT
// or RDLENGTH: every read is checked against the datagram's length, and a
// response whose records do not fit, or whose names cannot be decoded within
// it, is reported as malformed. An address is taken only from an A record of
// class IN with four bytes of data, behind the one question that was asked,
// owned by the name asked or by an alias that a CNAME before it gave.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "basalt.h"
#include "dns_internal.h"

namespace basalt {
namespace dns {
namespace {

constexpr uint16_t kFlagsQuery = 0x0100;  // standard query, recursion desired
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kIdRange = 60000;  // ids lie in 0..59999
constexpr size_t kMaxNamePart = 254;  // the question area holds 260 bytes
constexpr size_t kFixedRecordPart = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr uint8_t kPointerBits = 0xC0;
constexpr size_t kIpv4Len = 4;
constexpr uint16_t kTypeCname = 5;
constexpr size_t kMaxNameLen = 255;  // octets of a name in wire form
constexpr int kMaxAliases = 8;       // CNAMEs followed in one answer

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The ABI value of GRND_NONBLOCK: C libraries without getrandom() lack the
// header that names it.
constexpr unsigned kRandomNonBlocking = 0x0001;
const char *const kRandomDevice = "/dev/urandom";

long raw_getrandom(void *buf, size_t len, unsigned flags) {
#ifdef SYS_getrandom
    return syscall(SYS_getrandom, buf, len, flags);
#else
    (void)buf, (void)len, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

std::atomic<GetrandomFn> g_getrandom{raw_getrandom};
std::atomic<const char *> g_random_device{kRandomDevice};
// Set once getrandom answered ENOSYS (kernels before 3.17): not asked again.
std::atomic<bool> g_no_getrandom{false};

bool read_random_device(void *buf, size_t len) {
    int fd = open(g_random_device.load(std::memory_order_relaxed), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, buf, len);
    close(fd);
    return got == static_cast<ssize_t>(len);
}

// Never blocks: before the kernel's pool is initialised (early boot)
// getrandom would wait, so it is asked not to, and the device, which does
// not wait, serves instead; without either there is no randomness.
bool kernel_random(void *buf, size_t len) {
    if (!g_no_getrandom.load(std::memory_order_relaxed)) {
        long n = g_getrandom.load(std::memory_order_relaxed)(buf, len, kRandomNonBlocking);
        if (n == static_cast<long>(len))
            return true;
        if (n < 0 && errno == ENOSYS)
            g_no_getrandom.store(true, std::memory_order_relaxed);
    }
    return read_random_device(buf, len);
}

// Uniform in 0..59999: values above the range are drawn again, not folded.
bool draw_id(IdSource *ids, uint16_t *id) {
    for (;;) {
        while (ids->next < ids->filled) {
            uint16_t c = ids->words[ids->next++];
            if (c < kIdRange) {
                *id = c;
                return true;
            }
        }
        if (!kernel_random(ids->words, sizeof ids->words))
            return false;
        ids->next = 0;
        ids->filled = kIdBatchWords;
    }
}

size_t name_part_length(const char *host) { return strcspn(host, "/"); }

// Each '.' of the name part becomes the length byte of the label behind it;
// the byte in front of the name holds the first label's length.
void encode_qname(const char *host, size_t name_len, uint8_t *q) {
    size_t pending = 0;
    uint8_t label = 0;
    for (size_t i = 0; i < name_len; ++i) {
        if (host[i] == '.') {
            q[pending] = label;
            pending = i + 1;
            label = 0;
        } else {
            q[i + 1] = static_cast<uint8_t>(host[i]);
            label++;
        }
    }
    if (label)
        q[pending] = label;
    q[name_len + 1] = 0;
}

// QNAME, QTYPE A and QCLASS IN; returns the question's length.
size_t encode_question(const char *host, size_t name_len, uint8_t *q) {
    encode_qname(host, name_len, q);
    put16(q + name_len + 2, kTypeA);
    put16(q + name_len + 4, kClassIn);
    return name_len + 6;
}

uint8_t ascii_lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }
bool is_ascii_letter(uint8_t c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }

// A name decoded to its uncompressed wire form, letters lowered, so that two
// spellings of one name (labels, pointers, letter case) compare equal.
struct WireName {
    uint8_t bytes[kMaxNameLen];
    size_t len;
};

bool same_name(const WireName &a, const WireName &b) {
    return a.len == b.len && memcmp(a.bytes, b.bytes, a.len) == 0;
}

// Decodes the name at *pos into out and moves *pos past it. A pointer must
// lead before the labels that led to it, so every chain of pointers ends;
// a name over 255 bytes, a pointer past the datagram or a reserved label
// type makes the name, and the response, malformed.
bool read_name(const uint8_t *resp, size_t len, size_t *pos, WireName *out) {
    size_t p = *pos;
    size_t segment = p;  // where the labels being read began
    size_t after = 0;    // the end of the name in the record, once a pointer is taken
    out->len = 0;
    for (;;) {
        if (p >= len)
            return false;
        uint8_t b = resp[p];
        if ((b & kPointerBits) == kPointerBits) {
            if (p + 2 > len)
                return false;
            size_t target = static_cast<size_t>(b & ~kPointerBits) << 8 | resp[p + 1];
            if (target >= segment)
                return false;  // to itself, forward, or round a loop
            if (!after)
                after = p + 2;
            p = segment = target;
            continue;
        }
        if (b & kPointerBits)
            return false;  // the reserved label types
        if (out->len + 1 + b > kMaxNameLen || p + 1 + b > len)
            return false;
        out->bytes[out->len++] = b;
        if (b == 0) {
            *pos = after ? after : p + 1;
            return true;
        }
        for (size_t i = 1; i <= b; ++i)
            out->bytes[out->len++] = ascii_lower(resp[p + i]);
        p += 1 + b;
    }
}

// The names whose records an answer may hold: the question's, then the
// target of each CNAME whose owner is already one of them.
struct AnswerNames {
    WireName names[1 + kMaxAliases];
    int count;
    bool holds(const WireName &n) const {
        for (int i = 0; i < count; ++i)
            if (same_name(names[i], n))
                return true;
        return false;
    }
};

// Adds a CNAME's target (RDATA of rdlength bytes at pos) to the names;
// false when the target is malformed or does not fill the RDATA.
bool add_alias(const uint8_t *resp, size_t len, size_t pos, size_t rdlength, AnswerNames *names) {
    if (names->count == 1 + kMaxAliases)
        return true;  // a longer chain than any server sends: its tail is not followed
    WireName *target = &names->names[names->count];
    size_t end = pos;
    if (!read_name(resp, len, &end, target) || end != pos + rdlength)
        return false;
    names->count++;
    return true;
}

void fill_server_addr(struct sockaddr_in *to, uint32_t server) {
    memset(to, 0, sizeof *to);
    to->sin_family = AF_INET;
    to->sin_port = htons(kDnsPort);
    to->sin_addr.s_addr = server;
}

// The question section holds one A question of exactly question_len bytes:
// otherwise the answers do not start where they are looked for.
bool one_a_question(const uint8_t *resp, size_t len, size_t question_len) {
    if (get16(resp + 4) != 1 || kHeaderLen + question_len > len)
        return false;
    size_t p = kHeaderLen;
    size_t end = kHeaderLen + question_len;
    while (p < end && resp[p] != 0) {
        if (resp[p] & kPointerBits)
            return false;  // a query's name is never compressed
        p += 1 + resp[p];
    }
    return p + 5 == end && get16(resp + p + 1) == kTypeA && get16(resp + p + 3) == kClassIn;
}

int send_packet(const QueryPacket &pkt, uint32_t server, int sock) {
    struct sockaddr_in to;
    fill_server_addr(&to, server);
    ssize_t n = sendto(sock, pkt.bytes, pkt.len, 0, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof to);
    return n == static_cast<ssize_t>(pkt.len) ? 0 : -1;
}

long raw_sendmmsg(int fd, MmsgHdr *vec, unsigned vlen, int flags) {
#ifdef SYS_sendmmsg
    return syscall(SYS_sendmmsg, fd, vec, vlen, flags);
#else
    (void)fd, (void)vec, (void)vlen, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

std::atomic<SendmmsgFn> g_sendmmsg{raw_sendmmsg};
// Set once sendmmsg answered ENOSYS (kernels before 3.0): not asked again.
std::atomic<bool> g_no_sendmmsg{false};

// Sends the queries with sendmmsg; returns the index of the first query left
// for single sends (n when all were handled).
int send_batched(int sock, OutgoingQuery *queries, int n) {
    struct sockaddr_in to[kMaxSent];
    struct iovec iov[kMaxSent];
    MmsgHdr hdr[kMaxSent];
    memset(hdr, 0, sizeof hdr);
    for (int i = 0; i < n; ++i) {
        fill_server_addr(&to[i], queries[i].server);
        iov[i].iov_base = queries[i].pkt.bytes;
        iov[i].iov_len = queries[i].pkt.len;
        hdr[i].msg_hdr.msg_name = &to[i];
        hdr[i].msg_hdr.msg_namelen = sizeof to[i];
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
    }
    int i = 0;
    while (i < n) {
        long r = g_sendmmsg.load(std::memory_order_relaxed)(
            sock, &hdr[i], static_cast<unsigned>(n - i), 0);
        if (r < 0 && errno == ENOSYS) {
            g_no_sendmmsg.store(true, std::memory_order_relaxed);
            return i;
        }
        if (r <= 0) {
            i++;  // this one failed, as a single send would have: skip it
            continue;
        }
        for (long k = 0; k < r; ++k, ++i)
            queries[i].sent = hdr[i].msg_len == queries[i].pkt.len;
    }
    return n;
}

}  // namespace

int send_queries(int sock, OutgoingQuery *queries, int n) {
    if (n > kMaxSent)
        n = kMaxSent;
    for (int i = 0; i < n; ++i)
        queries[i].sent = false;
    int i = g_no_sendmmsg.load(std::memory_order_relaxed) ? 0 : send_batched(sock, queries, n);
    for (; i < n; ++i)
        queries[i].sent = send_packet(queries[i].pkt, queries[i].server, sock) == 0;
    int sent = 0;
    for (i = 0; i < n; ++i)
        sent += queries[i].sent;
    return sent;
}

bool question_matches(const uint8_t *resp, size_t len, const char *host) {
    if (!resp || !host || len < static_cast<size_t>(kHeaderLen) || get16(resp + 4) != 1)
        return false;
    size_t name_len = name_part_length(host);
    if (!*host || name_len > kMaxNamePart)
        return false;
    uint8_t want[kMaxNamePart + 6];
    size_t qlen = encode_question(host, name_len, want);
    if (len - kHeaderLen < qlen)
        return false;
    const uint8_t *got = resp + kHeaderLen;
    for (size_t i = 0; i < qlen; ++i) {
        uint8_t a = got[i], b = want[i];
        if (a != b && !(ascii_lower(a) == ascii_lower(b) && is_ascii_letter(a)))
            return false;
    }
    return true;
}

bool build_query(const char *host, IdSource *ids, QueryPacket *out) {
    if (!host || !*host)
        return false;
    size_t name_len = name_part_length(host);
    if (name_len > kMaxNamePart)
        return false;
    memset(out, 0, sizeof *out);
    if (!draw_id(ids, &out->id))
        return false;
    uint8_t *h = out->bytes;
    put16(h, out->id);
    put16(h + 2, kFlagsQuery);
    put16(h + 4, 1);  // QDCOUNT
    out->len = kHeaderLen + encode_question(host, name_len, h + kHeaderLen);
    return true;
}

int send_query(const char *host, uint32_t server, int sock, uint16_t *id_out) {
    if (server == 0 || sock < 0)
        return -1;
    QueryPacket pkt;
    IdSource ids = {};
    if (!build_query(host, &ids, &pkt) || send_packet(pkt, server, sock) != 0)
        return -1;
    if (id_out)
        *id_out = pkt.id;
    return 0;
}

int open_query(const char *host, uint32_t server, int *sock_out, uint16_t *id_out) {
    if (server == 0 || !host || !*host || !sock_out)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    (void)sock_non_block(fd);
    if (send_query(host, server, fd, id_out) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    *sock_out = fd;
    return 0;
}

int parse_answers(const uint8_t *resp, size_t len, int question_len, uint32_t *addrs, int max,
                  bool *intact) {
    *intact = false;
    if (!resp || !addrs || question_len < 0 || len < static_cast<size_t>(kHeaderLen))
        return 0;
    if (!one_a_question(resp, len, static_cast<size_t>(question_len)))
        return 0;
    size_t pos = kHeaderLen + static_cast<size_t>(question_len);
    AnswerNames names;
    size_t qname = kHeaderLen;
    if (!read_name(resp, len, &qname, &names.names[0]))
        return 0;
    names.count = 1;
    int stored = 0;
    unsigned answers = get16(resp + 6);
    for (unsigned i = 0; i < answers && stored < max; ++i) {
        WireName owner;
        if (!read_name(resp, len, &pos, &owner) || pos + kFixedRecordPart > len)
            return stored;
        uint16_t type = get16(resp + pos);
        uint16_t rclass = get16(resp + pos + 2);
        size_t rdlength = get16(resp + pos + 8);
        pos += kFixedRecordPart;
        if (pos + rdlength > len)
            return stored;
        // Records about other names are skipped whole, as is anything but an
        // Internet address of exactly four bytes: their bytes are never taken
        // for an address.
        if (rclass == kClassIn && names.holds(owner)) {
            if (type == kTypeA && rdlength == kIpv4Len)
                memcpy(&addrs[stored++], resp + pos, kIpv4Len);
            else if (type == kTypeCname && !add_alias(resp, len, pos, rdlength, &names))
                return stored;
        }
        pos += rdlength;
    }
    *intact = true;
    return stored;
}

void set_getrandom(GetrandomFn fn) {
    g_getrandom.store(fn ? fn : raw_getrandom, std::memory_order_relaxed);
    g_no_getrandom.store(false, std::memory_order_relaxed);
}

void set_sendmmsg(SendmmsgFn fn) {
    g_sendmmsg.store(fn ? fn : raw_sendmmsg, std::memory_order_relaxed);
    g_no_sendmmsg.store(false, std::memory_order_relaxed);
}

void set_random_device(const char *path) {
    g_random_device.store(path ? path : kRandomDevice, std::memory_order_relaxed);
}

}  // namespace dns
}  // namespace basalt

using namespace basalt::dns;

extern "C" {

int send_dns_query_packet(const char *host, uint32_t server, int sock) {
    return send_query(host, server, sock, nullptr);
}

int dns_query_async(const char *host, uint32_t server, int *sock_out) {
    return open_query(host, server, sock_out, nullptr);
}

int dns_query_field_length(const char *host) {
    if (!host || !*host)
        return 0;
    return static_cast<int>(name_part_length(host)) + 6;
}

int get_muti_ip_addr_from_response_pkt(const uint8_t *response, int question_len, uint32_t *addrs,
                                       int max) {
    bool intact;
    return parse_answers(response, kRecvBufSize, question_len, addrs, max, &intact);
}

uint32_t dns_query_ip(const uint8_t *response, int question_len) {
    uint32_t addr = 0;
    bool intact;
    return parse_answers(response, kRecvBufSize, question_len, &addr, 1, &intact) == 1 ? addr : 0;
}

}  // extern "C"

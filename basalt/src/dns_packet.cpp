// DNS packets: A queries for a host's name part and the extraction of IPv4
// addresses from responses.
//
// Transaction ids come from the kernel's random source: a predictable id
// would let an off-path sender forge answers. Parsing never trusts ANCOUNT
// or RDLENGTH: every read is checked against the datagram's length, and a
// response whose records do not fit is reported as malformed.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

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

void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool kernel_random(void *buf, size_t len) {
#ifdef SYS_getrandom
    long n = syscall(SYS_getrandom, buf, len, 0);
    if (n == static_cast<long>(len))
        return true;
#endif
    // Kernels or C libraries without getrandom: the same pool via the device.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got = read(fd, buf, len);
    close(fd);
    return got == static_cast<ssize_t>(len);
}

// Uniform in 0..59999: values above the range are drawn again, not folded.
bool draw_id(uint16_t *id) {
    for (;;) {
        uint16_t candidates[4];
        if (!kernel_random(candidates, sizeof candidates))
            return false;
        for (uint16_t c : candidates) {
            if (c < kIdRange) {
                *id = c;
                return true;
            }
        }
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

// Moves *pos past an owner name: labels up to the zero byte, or a
// compression pointer (whose target is never followed, so no loops).
bool skip_name(const uint8_t *resp, size_t len, size_t *pos) {
    size_t p = *pos;
    for (;;) {
        if (p >= len)
            return false;
        uint8_t b = resp[p];
        if (b == 0) {
            *pos = p + 1;
            return true;
        }
        if ((b & kPointerBits) == kPointerBits) {
            if (p + 2 > len)
                return false;
            *pos = p + 2;
            return true;
        }
        if (b & kPointerBits)
            return false;  // the reserved label types
        p += 1 + b;
    }
}

int send_packet(const QueryPacket &pkt, uint32_t server, int sock) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(kDnsPort);
    to.sin_addr.s_addr = server;
    ssize_t n = sendto(sock, pkt.bytes, pkt.len, 0, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof to);
    return n == static_cast<ssize_t>(pkt.len) ? 0 : -1;
}

}  // namespace

bool build_query(const char *host, QueryPacket *out) {
    if (!host || !*host)
        return false;
    size_t name_len = name_part_length(host);
    if (name_len > kMaxNamePart)
        return false;
    memset(out, 0, sizeof *out);
    if (!draw_id(&out->id))
        return false;
    uint8_t *h = out->bytes;
    put16(h, out->id);
    put16(h + 2, kFlagsQuery);
    put16(h + 4, 1);  // QDCOUNT
    uint8_t *q = h + kHeaderLen;
    encode_qname(host, name_len, q);
    put16(q + name_len + 2, kTypeA);
    put16(q + name_len + 4, kClassIn);
    out->len = kHeaderLen + name_len + 6;
    return true;
}

int send_query(const char *host, uint32_t server, int sock, uint16_t *id_out) {
    if (server == 0 || sock < 0)
        return -1;
    QueryPacket pkt;
    if (!build_query(host, &pkt) || send_packet(pkt, server, sock) != 0)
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
    size_t pos = kHeaderLen + static_cast<size_t>(question_len);
    if (pos > len)
        return 0;
    int stored = 0;
    unsigned answers = get16(resp + 6);
    for (unsigned i = 0; i < answers && stored < max; ++i) {
        if (!skip_name(resp, len, &pos) || pos + kFixedRecordPart > len)
            return stored;
        uint16_t type = get16(resp + pos);
        size_t rdlength = get16(resp + pos + 8);
        pos += kFixedRecordPart;
        if (pos + rdlength > len || (type == kTypeA && pos + 4 > len))
            return stored;
        if (type == kTypeA)
            memcpy(&addrs[stored++], resp + pos, 4);
        pos += rdlength;
    }
    *intact = true;
    return stored;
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

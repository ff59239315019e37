// Fuzz target for the response parsers: the bounded core, the answer
// handler's work on a datagram (as if received for a query in flight), and
// the exported parsers over a receive-sized buffer.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "dns_internal.h"

using namespace basalt::dns;

namespace {

int g_calls;
void resolved(uint32_t, void *) { g_calls++; }
void failed(void *, int) { g_calls++; }

constexpr const char *kHost = "fuzz.example";

}  // namespace

// The first byte steers: bit 0 sends the datagram from the asked server,
// bit 1 from port 53, bit 2 gives it the id that was sent, bits 3-5 how many
// queries are outstanding, and with bit 6 a cache is already filled.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    const uint8_t *pkt = data + 1;
    size_t len = size - 1;

    uint32_t addrs[kMaxAddrs];
    bool intact;
    for (int qlen : {0, dns_query_field_length(kHost), 300})
        parse_answers(pkt, len, qlen, addrs, kMaxAddrs, &intact);

    Query *q = static_cast<Query *>(calloc(1, sizeof *q));
    strcpy(q->host, kHost);
    q->question_len = dns_query_field_length(kHost);
    q->sock = q->watch_id = q->tick_id = -1;
    q->on_resolved = resolved;
    q->on_failed = failed;
    uint32_t server = inet_addr("127.0.0.2");
    uint16_t id = len >= 2 ? static_cast<uint16_t>(pkt[0] << 8 | pkt[1]) : 0;
    if (!(mode & 4))
        id ^= 1;
    q->sent[0] = SentQuery{server, id};
    q->sent_count = 1;
    q->pending = static_cast<int8_t>(1 + ((mode >> 3) & 7) % kMaxSent);
    if (mode & 0x40) {
        for (int i = 0; i < kMaxAddrs - 1; ++i)
            q->addrs[i] = htonl(0x0a000001u + i);
        q->count = kMaxAddrs - 1;
    }
    take_datagram(q, pkt, len, (mode & 1) ? server : inet_addr("127.0.0.9"),
                  (mode & 2) ? kDnsPort : 5353);
    free(q);

    uint8_t *buf = static_cast<uint8_t *>(calloc(1, kRecvBufSize));
    memcpy(buf, pkt, len < kRecvBufSize ? len : kRecvBufSize);
    get_muti_ip_addr_from_response_pkt(buf, dns_query_field_length(kHost), addrs, kMaxAddrs);
    dns_query_ip(buf, dns_query_field_length(kHost));
    free(buf);
    return 0;
}

// The resolver's two indexes beside its list of query records: records by
// the four values that identify them, and attempts by their socket. The list
// stays the one owner and the one order (the sweep walks it); the indexes
// only make a start, stop, free or answer find its record without walking
// every other one, so that their cost does not grow with the number of
// names the process has looked up.
//
// Both are chained hash tables threaded through the records, so adding a
// record allocates nothing. The key table starts in static storage and
// doubles when it holds more records than buckets; when the larger table
// cannot be had it keeps the one it has (longer chains, same answers). All
// functions are called with dns_lock held.
#include <stdlib.h>
#include <string.h>

#include "dns_internal.h"

namespace basalt {
namespace dns {
namespace {

constexpr size_t kInitialKeyBuckets = 64;
// Attempts in progress are bounded by the descriptors the loop can watch.
constexpr size_t kSockBuckets = 256;

Query *g_initial_buckets[kInitialKeyBuckets];
Query **g_key_buckets = g_initial_buckets;
size_t g_key_mask = kInitialKeyBuckets - 1;
size_t g_keyed;

Query *g_sock_buckets[kSockBuckets];

// A 32-bit multiply-rotate hash taken four bytes at a time (the host's
// bytes, then the three values folded into one word): a cached start hashes
// its key once, and a byte at a time would cost it more than the rest of
// the lookup.
uint32_t rotl(uint32_t x, int r) { return x << r | x >> (32 - r); }

uint32_t mix_word(uint32_t h, uint32_t k) {
    k *= 0xcc9e2d51u;
    k = rotl(k, 15) * 0x1b873593u;
    h ^= k;
    return rotl(h, 13) * 5 + 0xe6546b64u;
}

uint32_t fold(uintptr_t v) {
    uint64_t w = v;
    return static_cast<uint32_t>(w ^ w >> 32);
}

uint32_t hash_key(const char *host, size_t len, dns_resolved_cb on_resolved,
                  dns_failed_cb on_failed, void *user) {
    uint32_t h = static_cast<uint32_t>(len);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t k;
        memcpy(&k, host + i, sizeof k);
        h = mix_word(h, k);
    }
    uint32_t tail = 0;
    for (size_t t = 0; i + t < len; ++t)
        tail |= static_cast<uint32_t>(static_cast<uint8_t>(host[i + t])) << (8 * t);
    h = mix_word(h, tail);
    // The three values spread by odd multipliers and folded into one word,
    // mixed in one step (their products are independent of h).
    h = mix_word(h, fold(reinterpret_cast<uintptr_t>(on_resolved)) ^
                        fold(reinterpret_cast<uintptr_t>(on_failed)) * 0x9e3779b1u ^
                        fold(reinterpret_cast<uintptr_t>(user)) * 0x85ebca77u);
    // Final avalanche, so that the low bits that pick a bucket depend on all.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    return h ^ (h >> 16);
}

void grow_key_table() {
    size_t n = (g_key_mask + 1) * 2;
    Query **buckets = static_cast<Query **>(calloc(n, sizeof *buckets));
    if (!buckets)
        return;
    for (size_t b = 0; b <= g_key_mask; ++b) {
        for (Query *q = g_key_buckets[b], *next; q; q = next) {
            next = q->key_next;
            Query **head = &buckets[q->key_hash & (n - 1)];
            q->key_next = *head;
            *head = q;
        }
    }
    if (g_key_buckets != g_initial_buckets)
        free(g_key_buckets);
    g_key_buckets = buckets;
    g_key_mask = n - 1;
}

Query **sock_bucket(int fd) { return &g_sock_buckets[static_cast<unsigned>(fd) % kSockBuckets]; }

// Unlinks q from the chain at head, threaded through the member at link.
void unlink_from(Query **head, Query *q, Query *Query::*link) {
    for (Query **p = head; *p; p = &((*p)->*link)) {
        if (*p == q) {
            *p = q->*link;
            q->*link = nullptr;
            return;
        }
    }
}

}  // namespace

void index_add(Query *q) {
    q->host_len = strlen(q->host);
    q->key_hash = hash_key(q->host, q->host_len, q->on_resolved, q->on_failed, q->user);
    if (g_keyed >= g_key_mask + 1)
        grow_key_table();
    Query **head = &g_key_buckets[q->key_hash & g_key_mask];
    q->key_next = *head;
    *head = q;
    g_keyed++;
}

void index_remove(Query *q) {
    unlink_from(&g_key_buckets[q->key_hash & g_key_mask], q, &Query::key_next);
    g_keyed--;
}

Query *index_find(const char *host, dns_resolved_cb on_resolved, dns_failed_cb on_failed,
                  void *user) {
    size_t len = strlen(host);
    uint32_t h = hash_key(host, len, on_resolved, on_failed, user);
    for (Query *q = g_key_buckets[h & g_key_mask]; q; q = q->key_next) {
        if (q->key_hash == h && q->on_resolved == on_resolved && q->on_failed == on_failed &&
            q->user == user && q->host_len == len && memcmp(q->host, host, len) == 0)
            return q;
    }
    return nullptr;
}

void sock_index_add(Query *q) {
    Query **head = sock_bucket(q->sock);
    q->sock_next = *head;
    *head = q;
}

void sock_index_remove(Query *q) { unlink_from(sock_bucket(q->sock), q, &Query::sock_next); }

Query *sock_index_find(int fd) {
    for (Query *q = *sock_bucket(fd); q; q = q->sock_next)
        if (q->sock == fd)
            return q;
    return nullptr;
}

}  // namespace dns
}  // namespace basalt

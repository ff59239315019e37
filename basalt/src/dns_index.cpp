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

// FNV-1a over the host, then the three values mixed in.
uint32_t mix(uint32_t h, uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8)
        h = (h ^ static_cast<uint8_t>(v)) * 16777619u;
    return h;
}

uint32_t hash_key(const char *host, size_t len, dns_resolved_cb on_resolved,
                  dns_failed_cb on_failed, void *user) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; ++i)
        h = (h ^ static_cast<uint8_t>(host[i])) * 16777619u;
    h = mix(h, reinterpret_cast<uintptr_t>(on_resolved));
    h = mix(h, reinterpret_cast<uintptr_t>(on_failed));
    return mix(h, reinterpret_cast<uintptr_t>(user));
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

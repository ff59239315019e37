/*
 * libbasalt: event loop, sockets, DNS, media ring buffer, PCM, character
 * sets, byte helpers, schedules and system helpers.
 *
 * Plain C: compiles as C99 and as C++. Results are 0 (or a non-negative
 * handle, count or pointer) on success and -1 on failure unless a family
 * documents codes of its own.
 */
#ifndef BASALT_H
#define BASALT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#if defined(BASALT_BUILD)
#define BASALT_API __attribute__((visibility("default")))
#else
#define BASALT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ lists */
/*
 * Intrusive circular doubly linked lists and hlists. The operations allocate
 * nothing, take no lock and check nothing. Removed links are poisoned with
 * LIST_POISON1 (next) and LIST_POISON2 (prev / pprev).
 */
#define LIST_POISON1 ((void *)0x00100100)
#define LIST_POISON2 ((void *)0x00200200)

typedef struct list_head {
    struct list_head *next;
    struct list_head *prev;
} list_head;

typedef struct hlist_node {
    struct hlist_node *next;
    struct hlist_node **pprev;
} hlist_node;

typedef struct hlist_head {
    struct hlist_node *first;
} hlist_head;

BASALT_API void INIT_LIST_HEAD(list_head *h);
BASALT_API void list_add(list_head *new_entry, list_head *head);
BASALT_API void list_add_tail(list_head *new_entry, list_head *head);
BASALT_API void list_del(list_head *e);
BASALT_API void list_del_init(list_head *e);
BASALT_API void list_replace(list_head *old_entry, list_head *new_entry);
BASALT_API void list_replace_init(list_head *old_entry, list_head *new_entry);
BASALT_API void list_move(list_head *e, list_head *head);
BASALT_API void list_move_tail(list_head *e, list_head *head);
BASALT_API int list_is_last(const list_head *e, const list_head *head);
BASALT_API int list_empty(const list_head *head);
BASALT_API int list_empty_careful(const list_head *head);
BASALT_API void list_rotate_left(list_head *head);
BASALT_API int list_is_singular(const list_head *head);
BASALT_API void list_cut_position(list_head *list, list_head *head, list_head *entry);
BASALT_API void list_splice(list_head *list, list_head *head);
BASALT_API void list_splice_tail(list_head *list, list_head *head);
BASALT_API void list_splice_init(list_head *list, list_head *head);
BASALT_API void list_splice_tail_init(list_head *list, list_head *head);

BASALT_API void INIT_HLIST_NODE(hlist_node *n);
BASALT_API int hlist_unhashed(const hlist_node *n);
BASALT_API int hlist_empty(const hlist_head *h);
BASALT_API void hlist_del(hlist_node *n);
BASALT_API void hlist_del_init(hlist_node *n);
BASALT_API void hlist_add_head(hlist_node *n, hlist_head *h);
BASALT_API void hlist_add_before(hlist_node *n, hlist_node *next);
BASALT_API void hlist_add_after(hlist_node *n, hlist_node *next);
BASALT_API void hlist_add_fake(hlist_node *n);
BASALT_API void hlist_move_list(hlist_head *old_head, hlist_head *new_head);

/* ----------------------------------------------------------------- clocks */
/* Seconds since boot (sysinfo uptime). */
BASALT_API int get_sys_uptime(void);
/* Microseconds on CLOCK_MONOTONIC; never jumps when the wall clock is set. */
BASALT_API int64_t ozmo_get_us(void);

/* ------------------------------------------------------------- event loop */
/*
 * One select() loop per process. inet_init() once, then any thread may add
 * and delete timers and socket watchers; one thread runs inet_start_loop(),
 * which never returns, and every callback runs on it with the loop lock held.
 * Deletion only marks a record dead; the loop frees it on its next pass, so
 * a callback may delete its own or any other timer or watcher.
 *
 * Lock order: the loop lock is recursive and is held while callbacks run. A
 * module with its own lock whose handlers run as loop callbacks (resolver,
 * connection manager) must, in every public function, take the loop lock
 * with inet_lock() before its own lock and release them in reverse order.
 * The loop thread takes them in that same order, so no thread can deadlock
 * against it. Every function here returns -1 before inet_init().
 */
#define INET_TIMER_PERIODIC (-1)
#define INET_TIMER_ONESHOT 1

typedef void (*inet_timer_cb)(void *arg);
typedef void (*inet_socket_cb)(int fd);
typedef int (*inet_prepare_cb)(int max_fd, fd_set *rfds, fd_set *wfds);
typedef void (*inet_after_select_cb)(fd_set *rfds);

BASALT_API int inet_init(void);
BASALT_API void inet_start_loop(void);
BASALT_API int inet_add_high_precision_timer(inet_timer_cb callback, void *arg,
                                             uint64_t interval_ms, int mode);
BASALT_API int inet_add_timer(inet_timer_cb callback, void *arg,
                              unsigned int interval_s, int mode);
BASALT_API int inet_del_timer(int id);
BASALT_API int inet_add_socket(int fd, inet_socket_cb callback,
                               inet_prepare_cb prepare,
                               inet_after_select_cb after_select);
BASALT_API int inet_del_socket(int id);
BASALT_API int inetd_debug(const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Take and release the loop's recursive lock (see the lock order above). */
BASALT_API int inet_lock(void);
BASALT_API int inet_unlock(void);

/* --------------------------------------------------------- socket helpers */
/* Addresses and ports in host order unless noted; multicast in network order. */
BASALT_API int sock_create_udp(uint32_t addr, uint16_t port);
BASALT_API int sock_create_tcp(uint32_t addr, uint16_t port);
BASALT_API int sock_non_block(int fd);
BASALT_API int sock_block(int fd);
BASALT_API int sock_broad_cast(int fd);
BASALT_API int sock_port_get(int fd);
BASALT_API int sock_addr_get(int fd);
BASALT_API int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr);
BASALT_API int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr);
BASALT_API int sock_mcast_if(int fd, uint32_t if_addr);
BASALT_API int sock_mcast_ttl(int fd, int ttl);
/* Adds fd (> 0 and < FD_SETSIZE) to set; returns the larger descriptor. */
BASALT_API int sock_fd_add(int fd, int max_fd, fd_set *set);
BASALT_API int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname);
BASALT_API int sock_create_raw(uint16_t protocol, const char *ifname);

/* ------------------------------------------- address validation and ARP */

/* ------------------------------------------------------------------- DNS */
/*
 * DNS packets: A queries over UDP to port 53 and the parsing of responses.
 * The name part of a host is the text before its first '/'. Transaction ids
 * are drawn from the kernel's random source in 0..59999, one per query.
 * Addresses are uint32 in network byte order.
 */
/* Sends an A query for host to server:53 on sock; 0, or -1 (server 0, host
 * null or empty, sock negative, name part over 254 characters, send failed). */
BASALT_API int send_dns_query_packet(const char *host, uint32_t server, int sock);
/* Opens a non-blocking UDP socket, sends the query on it and stores it in
 * *sock_out (the caller owns it); -1 with *sock_out unchanged on failure. */
BASALT_API int dns_query_async(const char *host, uint32_t server, int *sock_out);
/* Question length of host's query: name part + 6; 0 for null or empty. */
BASALT_API int dns_query_field_length(const char *host);
/* Up to max A-record addresses of a response, in answer order; returns how
 * many were stored. The response is never read past 1512 bytes (the
 * resolver's receive buffer) nor past an answer that does not fit. */
BASALT_API int get_muti_ip_addr_from_response_pkt(const uint8_t *response, int question_len,
                                                  uint32_t *addrs, int max);
/* The first A-record address of a response, or 0. */
BASALT_API uint32_t dns_query_ip(const uint8_t *response, int question_len);

/*
 * Asynchronous resolver on the event loop. Every query asks the servers of
 * the registered handler and then 114.114.114.114 and 8.8.8.8 (those not
 * already among them), caches up to 8 addresses for an hour and hands them
 * out one per start. A query is named by (host, on_resolved, on_failed,
 * user). Outcomes arrive only through the callbacks, which run with the
 * loop lock and the resolver lock held, either inside dns_query_start or
 * on the loop thread; a callback may start, stop or free queries.
 * Call order: inet_init(), dns_list_init(), register_get_dns_server_handle().
 */
#define DNS_ERR_NOMEM 1000       /* query record or response buffer */
#define DNS_ERR_NO_SERVER 1001   /* no handler, it failed, or it gave no address;
                                    also before dns_list_init() */
#define DNS_ERR_BAD_ARGS 1002    /* host or on_resolved null; host of 128+ chars */
#define DNS_ERR_RECV 1003        /* receiving the response failed */
#define DNS_ERR_RESPONSE 1004    /* not a response, error code, or no header */
#define DNS_ERR_NO_ADDRESS 1005  /* no usable A record (also malformed answers) */
#define DNS_ERR_TIMEOUT 1006     /* no address after 5 ticks of 1 s */
#define DNS_ERR_SEND 1007        /* no query could be sent */
#define DNS_ERR_WATCH 1008       /* the socket watcher could not be registered */
#define DNS_ERR_TICK 1009        /* the tick timer could not be registered */
#define DNS_HOST_MAX 128         /* hosts must be shorter than this */

typedef void (*dns_resolved_cb)(uint32_t addr, void *user);
typedef void (*dns_failed_cb)(void *user, int code);
/* Fills up to three servers (each preset to 0; 0 = absent); 0 on success. */
typedef int (*dns_server_handle)(uint32_t *first, uint32_t *second, uint32_t *third);

BASALT_API int dns_list_init(void);
BASALT_API int register_get_dns_server_handle(dns_server_handle handler);
/* Always 0; at most one callback reports each attempt (on_failed may be null). */
BASALT_API int dns_query_start(const char *host, dns_resolved_cb on_resolved,
                               dns_failed_cb on_failed, void *user);
/* Ends the attempt silently and keeps the cache; -1 when unknown. */
BASALT_API int dns_query_stop(const char *host, dns_resolved_cb on_resolved,
                              dns_failed_cb on_failed, void *user);
/* Ends the attempt silently and forgets the query; -1 when unknown. */
BASALT_API int dns_query_free(const char *host, dns_resolved_cb on_resolved,
                              dns_failed_cb on_failed, void *user);

/* ------------------------------------------------------- media ring buffer */

/* -------------------------------------------------------- PCM resampling */

/* ----------------------------------------------------------- charsets */

/* --------------------------------------------- byte, hex and checksums */

/* ------------------------------------------ arming schedule and regions */

/* --------------------------- commands, system time and file cache */

#ifdef __cplusplus
}
#endif

#endif /* BASALT_H */

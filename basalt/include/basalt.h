/** \file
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
#include "basalt_version.h"

#if defined(BASALT_BUILD)
#define BASALT_API __attribute__((visibility("default")))
#else
#define BASALT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The version of the library the program runs with ("1.2.3"); compare with
 * BASALT_VERSION_STRING, the version it was compiled against. */
BASALT_API const char *basalt_version(void);

/* ------------------------------------------------- result texts and log */
/** \defgroup basalt_log libbasalt: result texts and log
 * @{ */
/**
 * Short English text for a result code of this library: 0, -1, the DNS_ERR_
 * and RB_ERR_ codes. Any other code gives "unknown error <code>". Never
 * NULL. Known texts are static; an unknown code's text lives in a buffer of
 * the calling thread, valid until that thread's next such call. Any thread.
 */
BASALT_API const char *basalt_strerror(int code);

/**
 * Every message the three libraries print goes through basalt_log as one
 * line ending in a newline (except inetd_debug's, which end as the text the
 * caller formats ends). Without a handler it is printed as it always was:
 * on standard output (socket() and bind() failures on standard error).
 * Levels are syslog's numbers, so a handler may pass them to syslog().
 * @{ */
#define BASALT_LOG_ERR 3
#define BASALT_LOG_WARNING 4
#define BASALT_LOG_INFO 6
#define BASALT_LOG_DEBUG 7
/** @} */
/** Longest line delivered, its NUL included; longer lines are cut. */
#define BASALT_LOG_LINE_MAX 1024

/**
 * Receives one formatted line (NUL-terminated, normally ending in '\\n'; it
 * is valid only during the call) and the ctx given with the handler. Runs on
 * the thread that logged, but never while that thread holds a lock of the
 * three libraries: a line logged under one (inside a loop, resolver or bus
 * callback, say) waits until the thread has released it. So the handler may
 * call any function of the libraries, msg_push_log to forward the line among
 * them. The one rule: it is never re-entered on its thread, so a line that it
 * or a function it calls logs arrives after it returns, never inside the
 * call; and a line logged while delivering such a line goes to the standard
 * stream instead, so a handler that logs about every line cannot loop. It
 * must not block for long.
 */
typedef void (*basalt_log_handler)(int level, const char *line, void *ctx);

/**
 * Installs fn (and ctx) for every later message of the process; NULL puts
 * the default printing back. basalt_log_discard as fn silences everything.
 * Any thread, at any time; a line being delivered finishes with the old
 * handler, so keep the old ctx valid until such lines are done.
 */
BASALT_API void basalt_set_log_handler(basalt_log_handler fn, void *ctx);
/** A handler that drops every line. */
BASALT_API void basalt_log_discard(int level, const char *line, void *ctx);
/**
 * Formats one message and delivers it (handler, else standard output), or
 * holds it back as the handler's comment says. Returns the characters
 * delivered or held, or -1 for a null fmt or a failed print. Any thread;
 * takes only the handler lock, never while the handler runs.
 */
BASALT_API int basalt_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/**
 * Holds back the calling thread's lines from the first hold until the
 * matching last release, which delivers them in order (up to 64 KiB of them;
 * a warning with the count of any beyond that follows them). The libraries
 * hold the log around every lock of theirs; an application may do the same
 * around a lock of its own that its handler takes. Calls nest; a release
 * without a hold does nothing. Any thread.
 * @{ */
BASALT_API void basalt_log_hold(void);
BASALT_API void basalt_log_release(void);
/** @} */
/** @} */

/* ------------------------------------------------------------------ lists */
/**
 * \defgroup basalt_lists libbasalt: lists
 * Intrusive circular doubly linked lists and hlists (singly linked heads for
 * hash buckets), embedded in the caller's records. The operations allocate
 * nothing, take no lock and check nothing: the caller serialises access and
 * passes valid links. Removed links are poisoned with LIST_POISON1 (next)
 * and LIST_POISON2 (prev / pprev), so a use after removal faults.
 * @{
 */
/** Poison values stored by list_del and hlist_del. @{ */
#define LIST_POISON1 ((void *)0x00100100)
#define LIST_POISON2 ((void *)0x00200200)
/** @} */

/** A list head, or the link inside a record; an empty head points at itself. */
typedef struct list_head {
    struct list_head *next;
    struct list_head *prev;
} list_head;

/** The link of a record in an hlist; pprev points at the previous next. */
typedef struct hlist_node {
    struct hlist_node *next;
    struct hlist_node **pprev;
} hlist_node;

/** An hlist head: one pointer, first null when empty. */
typedef struct hlist_head {
    struct hlist_node *first;
} hlist_head;

/** Makes h an empty list (pointing at itself). */
BASALT_API void INIT_LIST_HEAD(list_head *h);
/** Inserts new_entry right after head (stack order). */
BASALT_API void list_add(list_head *new_entry, list_head *head);
/** Inserts new_entry right before head, i.e. at the end (queue order). */
BASALT_API void list_add_tail(list_head *new_entry, list_head *head);
/** Unlinks e and poisons its links. */
BASALT_API void list_del(list_head *e);
/** Unlinks e and makes it an empty list, so it may be deleted again. */
BASALT_API void list_del_init(list_head *e);
/** Puts new_entry in old_entry's place; old_entry's links are left stale. */
BASALT_API void list_replace(list_head *old_entry, list_head *new_entry);
/** As list_replace, then makes old_entry an empty list. */
BASALT_API void list_replace_init(list_head *old_entry, list_head *new_entry);
/** Unlinks e and adds it after head. */
BASALT_API void list_move(list_head *e, list_head *head);
/** Unlinks e and adds it at the end of head's list. */
BASALT_API void list_move_tail(list_head *e, list_head *head);
/** 1 when e is the last entry of head's list, else 0. */
BASALT_API int list_is_last(const list_head *e, const list_head *head);
/** 1 when the list has no entry, else 0. */
BASALT_API int list_empty(const list_head *head);
/** As list_empty, but also checks prev, for a list another CPU may be
 * changing; still no substitute for a lock. */
BASALT_API int list_empty_careful(const list_head *head);
/** Moves the first entry to the end. */
BASALT_API void list_rotate_left(list_head *head);
/** 1 when the list has exactly one entry, else 0. */
BASALT_API int list_is_singular(const list_head *head);
/** Moves head's entries up to and including entry (an entry of head, or head
 * itself for none) to list, which must be empty or unused. */
BASALT_API void list_cut_position(list_head *list, list_head *head, list_head *entry);
/** Joins list's entries after head; list's head is left stale. */
BASALT_API void list_splice(list_head *list, list_head *head);
/** Joins list's entries at the end of head; list's head is left stale. */
BASALT_API void list_splice_tail(list_head *list, list_head *head);
/** As list_splice, then makes list empty. */
BASALT_API void list_splice_init(list_head *list, list_head *head);
/** As list_splice_tail, then makes list empty. */
BASALT_API void list_splice_tail_init(list_head *list, list_head *head);

/** Marks n as in no list (both links null). */
BASALT_API void INIT_HLIST_NODE(hlist_node *n);
/** 1 when n is in no list (pprev null), else 0. */
BASALT_API int hlist_unhashed(const hlist_node *n);
/** 1 when the hlist has no entry, else 0. */
BASALT_API int hlist_empty(const hlist_head *h);
/** Unlinks n and poisons its links. */
BASALT_API void hlist_del(hlist_node *n);
/** Unlinks n if it is in a list and marks it unhashed. */
BASALT_API void hlist_del_init(hlist_node *n);
/** Inserts n first in h. */
BASALT_API void hlist_add_head(hlist_node *n, hlist_head *h);
/** Inserts n right before next, which is in a list. */
BASALT_API void hlist_add_before(hlist_node *n, hlist_node *next);
/** Inserts next right after n, which is in a list (note the order). */
BASALT_API void hlist_add_after(hlist_node *n, hlist_node *next);
/** Makes n look hashed (pprev points at itself) without joining any list. */
BASALT_API void hlist_add_fake(hlist_node *n);
/** Moves every entry of old_head to new_head (overwritten) and empties
 * old_head. */
BASALT_API void hlist_move_list(hlist_head *old_head, hlist_head *new_head);
/** @} */

/* ----------------------------------------------------------------- clocks */
/** \defgroup basalt_clocks libbasalt: clocks
 * @{ */
/** Seconds since boot (sysinfo uptime); 0 if sysinfo fails. Any thread. */
BASALT_API int get_sys_uptime(void);
/** Microseconds on CLOCK_MONOTONIC; never jumps when the wall clock is set.
 * Any thread. */
BASALT_API int64_t ozmo_get_us(void);
/** @} */

/* ------------------------------------------------------------- event loop */
/**
 * \defgroup basalt_loop libbasalt: event loop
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
 * against it. Before inet_init() every function here that returns int
 * returns -1, and inet_start_loop() returns at once.
 * @{
 */
/** Timer modes: fire every interval on a fixed grid, or once and then be
 * freed. A late periodic timer is called once per missed period: back to
 * back while those calls stay short of its next expiry, the rest in the
 * following passes, each after the watchers have been served and the lock
 * released, so a callback that outlasts its period costs its own timer
 * delay, not the loop's. No call is dropped. @{ */
#define INET_TIMER_PERIODIC (-1)
#define INET_TIMER_ONESHOT 1
/** @} */

/** Timer callback: arg as registered. Loop thread, loop lock held. */
typedef void (*inet_timer_cb)(void *arg);
/** Watcher callback: fd was found readable (or writable, when a prepare hook
 * put it in the write set). Loop thread, loop lock held. */
typedef void (*inet_socket_cb)(int fd);
/** Optional hook before each select: may add descriptors to rfds / wfds and
 * returns the new highest descriptor (max_fd when it adds none). */
typedef int (*inet_prepare_cb)(int max_fd, fd_set *rfds, fd_set *wfds);
/** Optional hook after each select that found descriptors, for every live
 * watcher, with the read set select returned. */
typedef void (*inet_after_select_cb)(fd_set *rfds);

/**
 * Sets up the registries, the recursive loop lock and the wake-up datagram
 * socket (a socket file under /tmp named after the pid, removed at normal
 * exit; a process killed by a signal leaves it, and a later process of the
 * same pid replaces it). 0 on success; -1
 * (with a message) when the wake-up socket fails: the loop then still works
 * but sleeps instead of selecting while no descriptor is watched, and added
 * timers cannot cut its wait short. A second call returns 0 and does nothing.
 * Call once, before any other thread uses the loop.
 */
BASALT_API int inet_init(void);
/** Runs the loop on the calling thread for good (names it "inet_loop"): one
 * select over every watcher (waiting 1 ms to 1 s, up to the next timer),
 * then the due timers. Returns at once only before inet_init(). */
BASALT_API void inet_start_loop(void);
/** Registers callback(arg) after interval_ms (> 0) milliseconds, once or
 * periodically (mode). Returns the timer's id (>= 0), or -1 for a null
 * callback, interval 0, a bad mode, no memory or no inet_init(). Any thread,
 * callbacks included; wakes the loop so the new expiry is honoured. */
BASALT_API int inet_add_high_precision_timer(inet_timer_cb callback, void *arg,
                                             uint64_t interval_ms, int mode);
/** As inet_add_high_precision_timer with the interval in seconds. */
BASALT_API int inet_add_timer(inet_timer_cb callback, void *arg,
                              unsigned int interval_s, int mode);
/** Stops timer id: its callback is not called again once this returns (the
 * loop frees the record later). 0, or -1 for an unknown id. Any thread,
 * including from inside that timer's own callback. */
BASALT_API int inet_del_timer(int id);
/**
 * Watches fd (0 < fd < FD_SETSIZE; fd 0 is accepted but never polled) for
 * readability; prepare and after_select may be null. Returns the watcher's
 * id (>= 0), or -1 for a bad fd, a null callback, an fd already watched (with
 * a message), no memory or no inet_init(). The socket stays the caller's. A
 * watcher added from another thread is first polled when the running select
 * ends (up to 1 s later). Any thread.
 */
BASALT_API int inet_add_socket(int fd, inet_socket_cb callback,
                               inet_prepare_cb prepare,
                               inet_after_select_cb after_select);
/** Stops watcher id; its callbacks are not called again and the socket is not
 * closed. 0, or -1 for an unknown id. Any thread, callbacks included. */
BASALT_API int inet_del_socket(int id);
/** While on is non-zero, watcher id's descriptor is also in the write set, so
 * its callback runs when the descriptor can take more data as well as when
 * it is readable (still once per pass); the callback tells the two apart
 * itself (poll with a zero timeout). 0, or -1 for an unknown or deleted id.
 * Takes effect from the next pass. Any thread, callbacks included. */
BASALT_API int inet_watch_writable(int id, int on);
/** 1 on the thread running inet_start_loop, else 0. Lets a caller that may
 * run there (in a callback) avoid waiting, which would stall every watcher
 * and timer. Any thread, no lock. */
BASALT_API int inet_on_loop_thread(void);
/** Logs "[func()]:[line]:" and the formatted text (at most 498 characters;
 * the caller supplies any newline) at debug level. 0, or -1 for a null func
 * or fmt. Any thread. */
BASALT_API int inetd_debug(const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/** Take and release the loop's recursive lock (see the lock order above);
 * 0, or -1 before inet_init(). Any thread; pairs must balance. @{ */
BASALT_API int inet_lock(void);
BASALT_API int inet_unlock(void);
/** @} */
/** @} */

/* --------------------------------------------------------- socket helpers */
/**
 * \defgroup basalt_sock libbasalt: socket helpers
 * Thin wrappers over the socket calls: no state, no locks, any thread.
 * Bind addresses and ports are in host order; multicast and interface
 * addresses in network order. Results are 0 or -1 (errno set) unless noted;
 * descriptors returned belong to the caller.
 * @{
 */
/** An IPv4 UDP (or TCP) socket, bound to addr:port unless port is 0 (then
 * unbound and addr ignored). The descriptor, or -1; a failed socket() or
 * bind() is logged as "socket(): <reason>" / "bind(): <reason>" (standard
 * error by default) and nothing stays open. @{ */
BASALT_API int sock_create_udp(uint32_t addr, uint16_t port);
BASALT_API int sock_create_tcp(uint32_t addr, uint16_t port);
/** @} */
/** Switches fd to non-blocking (or blocking) mode (FIONBIO). @{ */
BASALT_API int sock_non_block(int fd);
BASALT_API int sock_block(int fd);
/** @} */
/** Allows sending to broadcast addresses (SO_BROADCAST). */
BASALT_API int sock_broad_cast(int fd);
/** Local port of fd in host order; 65535 when it cannot be read (which a
 * socket bound to port 65535 also returns). */
BASALT_API int sock_port_get(int fd);
/** Local IPv4 address of fd in host order as an int; -1 when it cannot be
 * read (which 255.255.255.255 also returns). */
BASALT_API int sock_addr_get(int fd);
/** Joins (leaves) multicast group_addr on the interface with if_addr. @{ */
BASALT_API int sock_mcast_group(int fd, uint32_t if_addr, uint32_t group_addr);
BASALT_API int sock_mcast_leave_group(int fd, uint32_t if_addr, uint32_t group_addr);
/** @} */
/** Sends multicast through the interface with if_addr. */
BASALT_API int sock_mcast_if(int fd, uint32_t if_addr);
/** Multicast TTL; only the low 8 bits of ttl are used. */
BASALT_API int sock_mcast_ttl(int fd, int ttl);
/** Adds fd to set when 0 < fd < FD_SETSIZE (else leaves the set alone) and
 * returns the larger of fd and max_fd (max_fd for an fd left out). */
BASALT_API int sock_fd_add(int fd, int max_fd, fd_set *set);
/** Binds packet socket fd to interface ifname for protocol (host order); the
 * kernel reads at most 15 characters of the name. -1 for fd < 0, a null or
 * unknown name or a failed bind. */
BASALT_API int sock_bind_to_device(int fd, uint16_t protocol, const char *ifname);
/** A raw packet socket for protocol (host order) bound to ifname, or -1
 * (nothing left open). Needs CAP_NET_RAW. */
BASALT_API int sock_create_raw(uint16_t protocol, const char *ifname);
/** @} */

/* ------------------------------------------- address validation and ARP */
/**
 * \defgroup basalt_netcheck libbasalt: address validation and ARP
 * Checks for user-supplied interface settings and an ARP probe. Addresses and
 * masks are uint32 in network byte order; "first octet" is the leftmost octet
 * of the dotted form. Stateless, no locks.
 * @{
 */
/** 'A'..'E': the class letter of the first octet. */
BASALT_API int ip_network_id(uint32_t addr);
/** 1 when the first octet is neither 0 nor 127 and is below 240, else 0. */
BASALT_API int valid_ip_addr(uint32_t addr);
/** 1 for 224.0.0.0 - 239.255.255.255, else 0. */
BASALT_API int is_multi_ip(uint32_t addr);
/** 1 for a non-zero mask of contiguous ones from the top, else 0. */
BASALT_API int valid_mask(uint32_t mask);
/** 1 when addr is a usable host address of its subnet, else 0. */
BASALT_API int valid_ip_mask_pair(uint32_t addr, uint32_t mask);
/** 0 when MTU (576..1500), address, mask and gateway (0: none) fit, else -1. */
BASALT_API int check_valid_param(int mtu, uint32_t addr, uint32_t mask, uint32_t gateway);
/** 1 for a syntactically valid domain name (at most 254 characters of
 * [A-Za-z0-9_.-], labels of 1..63 characters), 0 otherwise or for NULL. */
BASALT_API int valid_domain(const char *name);
/**
 * Broadcasts one ARP request for addr from src_addr/src_mac on ifname and
 * waits up to timeout_ms for a reply. 0: another host answered (in use);
 * 1: no answer, only own_mac answered (own_mac may be NULL), or send/receive
 * failed; -1: no packet socket. Blocks the caller; needs CAP_NET_RAW.
 */
BASALT_API int arpping(uint32_t addr, const uint8_t *own_mac, uint32_t src_addr,
                       const uint8_t *src_mac, const char *ifname, unsigned int timeout_ms);
/** @} */

/* ------------------------------------------------------------------- DNS */
/**
 * \defgroup basalt_dns libbasalt: DNS packets
 * DNS packets: A queries over UDP to port 53 and the parsing of responses.
 * The name part of a host is the text before its first '/'. Transaction ids
 * are drawn from the kernel's random source in 0..59999, one per query,
 * never waiting for it: without randomness no query is sent.
 * Addresses are uint32 in network byte order.
 * @{
 */
/** Sends an A query for host to server:53 on sock; 0, or -1 (server 0, host
 * null or empty, sock negative, name part over 254 characters, send failed). */
BASALT_API int send_dns_query_packet(const char *host, uint32_t server, int sock);
/** Opens a non-blocking UDP socket, sends the query on it and stores it in
 * *sock_out (the caller owns it); -1 with *sock_out unchanged on failure. */
BASALT_API int dns_query_async(const char *host, uint32_t server, int *sock_out);
/** Question length of host's query: name part + 6; 0 for null or empty. */
BASALT_API int dns_query_field_length(const char *host);
/** Up to max A-record addresses of a response, in answer order; returns how
 * many were stored. The response is never read past 1512 bytes (the
 * resolver's receive buffer) nor past an answer that does not fit. Only
 * records of class IN with 4 bytes of data count, and none when the question
 * section is not one A question of question_len bytes. */
BASALT_API int get_muti_ip_addr_from_response_pkt(const uint8_t *response, int question_len,
                                                  uint32_t *addrs, int max);
/** The first A-record address of a response, or 0. */
BASALT_API uint32_t dns_query_ip(const uint8_t *response, int question_len);
/** @} */

/**
 * \defgroup basalt_resolver libbasalt: resolver
 * Asynchronous resolver on the event loop. Every query asks the servers of
 * the registered handler and then 114.114.114.114 and 8.8.8.8 (those not
 * already among them), caches up to 8 addresses for an hour and hands them
 * out one per start. A query is named by (host, on_resolved, on_failed,
 * user). Outcomes arrive only through the callbacks, which run with the
 * loop lock and the resolver lock held, either inside dns_query_start or
 * on the loop thread; a callback may start, stop or free queries. Two
 * shortcuts call back on the caller's thread without those locks, before
 * dns_query_start returns: a dotted IPv4 literal (on_resolved) and bad
 * arguments (on_failed with DNS_ERR_BAD_ARGS). A literal whose first octet
 * is 0, 127 or 240 and above (this host, loopback, reserved, broadcast) is
 * not taken as an address: it is queried as a name like any other host, so
 * it is sent to the servers (114.114.114.114 and 8.8.8.8 included).
 * Call order: inet_init(), dns_list_init(), register_get_dns_server_handle().
 * Codes passed to on_failed (texts: basalt_strerror):
 * @{
 */
#define DNS_ERR_NOMEM 1000       /**< query record or response buffer */
#define DNS_ERR_NO_SERVER 1001   /**< no handler, it failed, or it gave no address;
                                    also before dns_list_init() */
#define DNS_ERR_BAD_ARGS 1002    /**< host or on_resolved null; host of 128+ chars */
#define DNS_ERR_RECV 1003        /**< receiving the response failed */
#define DNS_ERR_RESPONSE 1004    /**< not a response, error code, or no header */
#define DNS_ERR_NO_ADDRESS 1005  /**< no usable A record (also malformed answers) */
#define DNS_ERR_TIMEOUT 1006     /**< no address after 5 ticks of 1 s */
#define DNS_ERR_SEND 1007        /**< no query could be sent */
#define DNS_ERR_WATCH 1008       /**< the socket watcher could not be registered */
#define DNS_ERR_TICK 1009        /**< the tick timer could not be registered */
#define DNS_HOST_MAX 128         /**< hosts must be shorter than this */

/** An address for the query (network byte order) and its user value. */
typedef void (*dns_resolved_cb)(uint32_t addr, void *user);
/** The attempt failed with code (a DNS_ERR_ value). */
typedef void (*dns_failed_cb)(void *user, int code);
/** Fills up to three servers (network order; each preset to 0, 0 = absent);
 * 0 on success. Called at every start, with both resolver locks held. */
typedef int (*dns_server_handle)(uint32_t *first, uint32_t *second, uint32_t *third);

/** Sets up the query list, the resolver's recursive lock and a 300 s cache
 * sweep on the loop. Always 0; does nothing before inet_init() (and may then
 * be repeated) or once done. Call before other threads use the resolver. */
BASALT_API int dns_list_init(void);
/** Sets (or with null clears) the server handler used by later starts.
 * Always 0. Any thread. */
BASALT_API int register_get_dns_server_handle(dns_server_handle handler);
/** Starts an attempt for host (shorter than DNS_HOST_MAX; text after a '/'
 * is ignored) or, when the cache holds an address not yet handed out and the
 * servers are unchanged, reports it at once. A running attempt of the same
 * query is restarted. Always 0: the outcome comes only through the
 * callbacks, at most one per attempt (on_failed may be null). Any thread. */
BASALT_API int dns_query_start(const char *host, dns_resolved_cb on_resolved,
                               dns_failed_cb on_failed, void *user);
/** Ends the attempt silently and keeps the cache: no callback of it runs
 * after this returns. 0, or -1 when no such query exists. Any thread,
 * callbacks included. */
BASALT_API int dns_query_stop(const char *host, dns_resolved_cb on_resolved,
                              dns_failed_cb on_failed, void *user);
/** As dns_query_stop, and forgets the query and its cache. */
BASALT_API int dns_query_free(const char *host, dns_resolved_cb on_resolved,
                              dns_failed_cb on_failed, void *user);
/**
 * Take and release the loop lock and then the resolver lock (released in
 * reverse). A module whose handlers run inside resolver callbacks (the
 * connection manager) takes these before its own lock in every function, so
 * that all threads, the loop thread included, take loop, resolver, module in
 * that one order. -1 before dns_list_init().
 * @{ */
BASALT_API int dns_query_lock(void);
BASALT_API int dns_query_unlock(void);
/** @} */
/** @} */

/* ------------------------------------------------------- media ring buffer */
/**
 * \defgroup basalt_ring libbasalt: media ring buffer
 * One producer thread hands variable-length media units to any number of
 * consumer threads through a ring found by an integer key, without copying:
 * the producer reserves a contiguous region of the data area, fills it in
 * place and publishes it; consumers read units in place and pin each one
 * with a hold (get ... put) so that it is not overwritten while they read.
 * A consumer must put a unit back before the producer has published
 * slot_count further units: holds belong to slots, and a reused slot passes
 * its pin on to the new unit. A consumer that falls behind loses units
 * (RB_ERR_NO_UNIT) and resynchronises with ringbuffer_get_latest_unit.
 *
 * Push callbacks run on the producer's thread with the ring's lock held:
 * keep them short and call no operation of the same ring from them. Latest
 * callbacks run on the consumer's thread, without the lock, when
 * ringbuffer_get_latest_unit finds no unit; they may call ring operations,
 * down to detaching the consumer that runs them and destroying the ring.
 * ringbuffer_unregister_latest_cb removes and returns at once: another
 * thread may still be running the callback. ringbuffer_unregister_latest_cb_sync
 * also waits for that call to end, after which the callback's argument may
 * be freed; never call it holding a lock the callback takes.
 * Either list may hold any number of registrations; those still present
 * when the ring's memory is released are freed with it.
 * @{
 */
#include <pthread.h> /* the ring record embeds its mutex */

#define RB_ERR_PARAM (-10086)       /**< null pointer, zero count, index out of range */
#define RB_ERR_NO_NEW_UNIT (-10087) /**< the consumer stands on the newest unit */
#define RB_ERR_NO_UNIT (-10088)     /**< the unit is not (or no longer) available */
#define RB_ERR_NO_SPACE (-10089)    /**< no free region of the requested size */
#define RB_ERR_DESTROYED (-10090)   /**< the ring has been destroyed */

#define RINGBUFFER_SEQ_MODULUS 0x7FFFFFFFu /**< sequence numbers run 0 .. 0x7FFFFFFE */
#define RINGBUFFER_MAX_SLOTS 65535u      /**< most slots (units) one ring holds */

/** Push or latest callback, with the arg given at registration. */
typedef void (*ringbuffer_cb)(void *arg);

/** One published unit: its range [offset, offset + len) of the data area.
 * The library changes valid and holds together as one atomic word, gets
 * and puts without the ring's lock: read them only on a quiet ring. */
typedef struct ringbuffer_slot {
    uint16_t valid;    /**< 1: published and intact; 0: empty or overwritten */
    uint16_t holds;    /**< gets not yet put back */
    uint32_t offset;
    uint32_t len;
    uint32_t seq;      /**< 0 .. RINGBUFFER_SEQ_MODULUS - 1 */
    int32_t timestamp; /**< time() at publication */
} ringbuffer_slot;

/** One heap block: this header, then slot_count slots. */
typedef struct ringbuffer {
    list_head link; /**< registry of all rings */
    uint8_t *data;  /**< data area of size bytes */
    uint32_t size;
    pthread_mutex_t lock; /**< serialises the producer's changes and both callback lists */
    list_head push_cbs;
    list_head latest_cbs;
    int32_t key;
    int32_t readers;      /**< attached consumers (guarded by the registry lock) */
    uint16_t write_index; /**< slot of the newest unit */
    uint16_t slot_count;
    uint16_t alive; /**< 1 until ringbuffer_destroy */
#ifdef __cplusplus
/* C++ has no flexible array member in its standard, but every compiler of
 * this platform lays it out as C does; keep -pedantic users' builds clean. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
    ringbuffer_slot slots[];
#ifdef __cplusplus
#pragma GCC diagnostic pop
#endif
} ringbuffer;

/** A callback registration, allocated by the register calls. */
typedef struct ringbuffer_cb_node {
    list_head link;
    ringbuffer_cb cb;
    void *arg;
} ringbuffer_cb_node;

/** A reserved region; handed back unchanged to ringbuffer_push_unit. */
typedef struct ringbuffer_empty_buffer {
    uint8_t *data;
    uint32_t len;
    uint32_t offset;
} ringbuffer_empty_buffer;

/** A unit a consumer holds; handed back unchanged to ringbuffer_put_unit. */
typedef struct ringbuffer_unit {
    uint32_t len;
    uint8_t *data;
    int32_t timestamp;
    uint16_t index;
} ringbuffer_unit;

/** A consumer's cursor; one per consumer thread. */
typedef struct ringbuffer_reader {
    ringbuffer *rb;
    uint32_t seq;
    uint16_t index;
} ringbuffer_reader;

/* Producer side: one thread per ring. */
/** A ring of size bytes and count slots (1..RINGBUFFER_MAX_SLOTS), found by
 * key; null for size or count 0, count too large, a key in use, or no
 * memory. The ring owns its memory until ringbuffer_destroy. */
BASALT_API ringbuffer *ringbuffer_create(int key, unsigned int size, unsigned int count);
/** Unregisters the key and marks the ring destroyed (consumers then get
 * RB_ERR_DESTROYED); its memory is released now, or by the last
 * ringbuffer_detach. Always 0 (null ignored). */
BASALT_API int ringbuffer_destroy(ringbuffer *rb);
/** Reserves a contiguous region of count bytes after the newest unit
 * (wrapping to offset 0 when it does not fit before the end, skipping held
 * units) and describes it in *out; units it overlaps are invalidated. 0,
 * RB_ERR_PARAM (null, count 0), or RB_ERR_NO_SPACE (count > size, or held
 * units leave no such region). Nothing is recorded: reserving twice without
 * a push gives the same region. */
BASALT_API int ringbuffer_get_empty_buffer(ringbuffer *rb, unsigned int count,
                                           ringbuffer_empty_buffer *out);
/** Publishes the reserved region as the newest unit (next sequence number,
 * time() stamp) and runs the push callbacks under the ring lock. Null
 * arguments are ignored. */
BASALT_API void ringbuffer_push_unit(ringbuffer *rb, const ringbuffer_empty_buffer *buf);
/** Adds cb(arg) to the push (latest) callbacks. 0, or -1 for null arguments,
 * cb already registered, or no memory. Any thread. @{ */
BASALT_API int ringbuffer_register_push_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg);
BASALT_API int ringbuffer_register_latest_cb(ringbuffer *rb, ringbuffer_cb cb, void *arg);
/** @} */
/** Removes cb from the push (latest) callbacks and returns without waiting
 * for anything but the ring's lock. 0, or -1 for null arguments or cb not
 * registered. Any thread, also from inside a latest callback; never from
 * inside a push callback of the same ring. Push callbacks run under the
 * ring's lock, so none is running when the push form returns. A latest
 * callback is not started again once the latest form has returned, but
 * another thread may still be inside it: use
 * ringbuffer_unregister_latest_cb_sync before freeing what it uses. @{ */
BASALT_API int ringbuffer_unregister_push_cb(ringbuffer *rb, ringbuffer_cb cb);
BASALT_API int ringbuffer_unregister_latest_cb(ringbuffer *rb, ringbuffer_cb cb);
/** @} */
/** Removes cb from the latest callbacks as ringbuffer_unregister_latest_cb
 * does (same results), then waits until no other thread is running cb on
 * this ring, also when it was not registered (any more): once it returns,
 * cb is neither running nor called again, and its argument may be freed.
 * Locking rule: never call it holding a lock that cb takes, or while
 * anything cb waits for depends on the caller: it would wait for ever.
 * From inside a latest callback of the same ring it does not wait for other
 * threads (two callbacks removing each other would wait for each other),
 * so cb may still be running elsewhere then. Never from inside a push
 * callback of the same ring. */
BASALT_API int ringbuffer_unregister_latest_cb_sync(ringbuffer *rb, ringbuffer_cb cb);

/* Consumer side: one reader per consumer thread; results are 0 or RB_ERR_. */
/** Attaches *out to the ring with key, cursor at the start. 0, RB_ERR_PARAM
 * for null out, -1 when no ring has the key. */
BASALT_API int ringbuffer_attach(int key, ringbuffer_reader *out);
/** Drops the reader's claim on the ring (freeing a destroyed ring with its
 * last reader); units still held must be put first. Always 0; the reader
 * must not be used again. */
BASALT_API int ringbuffer_detach(ringbuffer_reader *reader);
/** Holds the newest unit and moves the cursor to it. RB_ERR_NO_UNIT when none
 * is published (the latest callbacks then run on this thread, without the
 * lock), RB_ERR_DESTROYED, RB_ERR_PARAM. */
BASALT_API int ringbuffer_get_latest_unit(ringbuffer_reader *reader, ringbuffer_unit *out);
/** Holds the unit after the cursor and advances. RB_ERR_NO_NEW_UNIT when the
 * cursor is on the newest unit; RB_ERR_NO_UNIT when the consumer was lapped
 * (resynchronise with ringbuffer_get_latest_unit); RB_ERR_DESTROYED,
 * RB_ERR_PARAM. */
BASALT_API int ringbuffer_get_next_unit(ringbuffer_reader *reader, ringbuffer_unit *out);
/** Holds the unit at the cursor again; RB_ERR_NO_UNIT once it was
 * overwritten; RB_ERR_DESTROYED, RB_ERR_PARAM. */
BASALT_API int ringbuffer_get_current_unit(ringbuffer_reader *reader, ringbuffer_unit *out);
/** Releases one hold of unit (as a get filled it in). RB_ERR_PARAM for null
 * arguments, a bad index, or a unit with no hold left. Works after destroy. */
BASALT_API int ringbuffer_put_unit(ringbuffer_reader *reader, const ringbuffer_unit *unit);
/** @} */

/* -------------------------------------------------------- PCM resampling */
/**
 * \defgroup basalt_pcm libbasalt: PCM resampling
 * Mono signed 16-bit PCM in machine byte order, converted in place by a
 * factor of two. Sizes are in bytes. Halving averages sample pairs (no
 * filter): whole pairs only, a trailing incomplete pair is dropped, and the
 * result is the number of bytes produced. Doubling needs room for twice the
 * input and runs two cascades of all-pass sections (Q14 fixed point) whose
 * state carries over between blocks of one stream. Doubling refuses a block
 * whose doubled size does not fit an int.
 * @{
 */
/** The state of one stream that audio_pcm_double_upsample carries over. */
typedef struct upsample_state {
    int32_t s[8]; /**< s[0..3]: odd outputs, s[4..7]: even outputs; Q14 */
} upsample_state;

/** Halves the rate in place: bytes produced (bytes / 4 * 2), or -1 for a null
 * buffer or bytes < 1. Stateless; any thread. */
BASALT_API int audio_pcm_half_downsample(int16_t *buf, int bytes);
/** Zeroes size bytes of state (pass an upsample_state and its size) before a
 * new stream. 0, or -1 for null or size <= 0. */
BASALT_API int audio_pcm_double_upsample_init(void *state, int size);
/** Doubles the rate in place: buf holds bytes of input and has room for
 * 2 * bytes; returns 2 * bytes, or -1 for null arguments, bytes <= 0 or
 * bytes > INT_MAX / 2. One state per stream, used by one thread at a time. */
BASALT_API int audio_pcm_double_upsample(int16_t *buf, int bytes, upsample_state *state);
/** @} */

/* ----------------------------------------------------------- charsets */
/**
 * \defgroup basalt_charset libbasalt: character sets
 * Conversions between UTF-8, UCS-2 and GB2312 (EUC-CN bytes), Basic
 * Multilingual Plane only. UCS-2 text is 16-bit units stored little-endian
 * and ended by the unit 0x0000; every length is a byte count. The functions
 * keep no state, never allocate, and always terminate what they write;
 * output that does not fit is cut at a character boundary. 0xFFFF (bytes
 * FF FF) stands for a character that cannot be decoded or mapped.
 * @{
 */
#define CHARSET_GB2312_CHARS 7445 /**< characters of GB2312 (entries of gUCS2Table) */
#define CHARSET_GB2312_ROWS 87 /**< rows 0xA1..0xF7 */
#define CHARSET_GB2312_COLS 94 /**< columns 0xA1..0xFE */

/** Indexes into gUCS2Table of a row's first and last character (inclusive);
 * 0xFFFF, 0xFFFF for the rows 0xAA..0xAF, which hold none. */
typedef struct charset_section {
    uint16_t first;
    uint16_t last;
} charset_section;

/** Unicode value of every GB2312 character, rows in order, within a row the
 * assigned columns in order. */
BASALT_API extern const uint16_t gUCS2Table[CHARSET_GB2312_CHARS];
/** Entry k describes row 0xA1 + k. */
BASALT_API extern const charset_section gSectionTable[CHARSET_GB2312_ROWS];

/** Characters in the NUL-terminated s (a leading byte-order mark skipped),
 * stopping at a malformed or cut lead; 0 for null. */
BASALT_API int charsetUTF8StringLen(const char *s);
/** One character at in into out (little-endian; 0xFFFF when undecodable);
 * returns the bytes it spans (1 to 4). */
BASALT_API int charsetUTF8ToUCS2(unsigned char out[2], const char *in);
/** The low 16 bits of value as 1 to 3 UTF-8 bytes, no terminator; returns
 * the count. out needs 3 bytes. */
BASALT_API int charsetUCS2ToUTF8(char *out, unsigned value);
/**
 * String conversions: in holds inlen bytes (UTF-8 input also ends at a NUL,
 * UCS-2 input at a 0x0000 unit), out has outlen bytes. Results count the bytes written including the
 * terminator (one 0x0000 unit for UCS-2, one NUL byte otherwise); 0 when
 * nothing could be written (null pointers, outlen too small, or no input).
 * A last character cut short is dropped; a lone GB2312 lead byte is skipped.
 * @{ */
BASALT_API int charsetUTF8ToUCS2String(char *out, int outlen, const char *in, int inlen);
BASALT_API int charsetUCS2ToUTF8String(char *out, int outlen, const char *in, int inlen);
BASALT_API int charsetGB2312ToUCS2String(char *out, int outlen, const char *in, int inlen);
/** @} */
/** in is read up to its 0x0000 unit (no length is taken); characters GB2312
 * lacks become FF FF. */
BASALT_API int charsetUCS2ToGB2312String(char *out, int outlen, const char *in);
/** Through a 256-byte UCS-2 buffer: at most 127 characters pass. @{ */
BASALT_API int charsetUTF8ToGB2312String(char *out, int outlen, const char *in, int inlen);
BASALT_API int charsetGB2312ToUTF8String(char *out, int outlen, const char *in, int inlen);
/** @} */
/** Length (1 to 3) of the well-formed UTF-8 character at p, else 0; rest is
 * the count of bytes available after the one at p. 0x7F counts as none. */
BASALT_API int isUTF8Byte(const char *p, int rest);
/** 1 when the len bytes at p look like UTF-8 (a byte-order mark, or over a
 * quarter of the bytes in well-formed characters; plain ASCII counts), else
 * 0; 0 below two bytes. */
BASALT_API int isUTF8Bytes(const char *p, int len);
/** 2 when p starts a GB2312 code of the symbol (A1-A9) or character rows
 * (B0-F7), else 0; rest as for isUTF8Byte. */
BASALT_API int isGB2312Byte(const char *p, int rest);
/** 1 when the len bytes at p hold a GB2312 code and no 3-byte UTF-8
 * character, else 0 (also for a byte-order mark or fewer than two bytes). */
BASALT_API int isGB2312Bytes(const char *p, int len);
/** @} */

/* --------------------------------------------- byte, hex and checksums */
/** \defgroup basalt_bytes libbasalt: bytes, hex and checksums
 * @{ */
/** Hex dump, 16 bytes a line at debug level through basalt_log (standard
 * output by default); over 16 KiB only the first 4 KiB, after a warning.
 * Returns the character count of the last line; 0 for null or len 0. */
BASALT_API int mem_dump(const void *data, unsigned len);
/** RFC 1071 Internet checksum over native 16-bit loads: store the result as a
 * native 16-bit value into the packet. */
BASALT_API uint16_t checksum(const void *data, unsigned len);
/** CRC-16/ARC (reflected 0x8005, initial value 0); 0 for null or len <= 0. */
BASALT_API uint16_t crc16(const void *data, int len);
/** "00-1A-2B-3C-4D-5E" or "001A2B3C4D5E" (either case) to six bytes;
 * 0, or -1 for null arguments or a bad digit. */
BASALT_API int mac_to_hex(const char *text, unsigned char mac[6]);
/** Six bytes to "00-1A-2B-3C-4D-5E" and a NUL; 0, or -1 for null arguments
 * or size below 18. */
BASALT_API int hex_to_mac(char *out, int size, const unsigned char mac[6]);
/** n bytes to 2n uppercase hex digits and a NUL; 0, or -1 for null
 * arguments, n < 0 or size below 2n + 1. */
BASALT_API int bytes_to_hex_str(const unsigned char *bytes, int n, char *out, unsigned size);
/** The first 2n hex digits of hex to n bytes; 0, or -1 for null arguments,
 * n < 0, fewer than 2n characters or a bad digit. */
BASALT_API int hex_str_to_bytes(unsigned char *out, const char *hex, int n);
/** Cuts the NUL-terminated s to at most max bytes without splitting a UTF-8
 * character; returns the new length (0 for null). */
BASALT_API int utf8_truncate(char *s, unsigned max);
/** Host to network order of a 64-bit value and back: the eight bytes
 * reversed (the target is little-endian). @{ */
BASALT_API uint64_t htonll(uint64_t value);
BASALT_API uint64_t ntohll(uint64_t value);
/** @} */
/** @} */

/* ------------------------------------------ arming schedule and regions */
/**
 * \defgroup basalt_arming libbasalt: arming schedule and regions
 * The weekly arming schedule. Its text is seven NUL-terminated day strings in
 * fixed slots of ARMING_DAY_SLOT bytes, Monday first, each carrying up to
 * ARMING_SECTIONS items "HHMM-HHMM" between double quotes, for instance
 * ["0800-1200","1330-1800"]. The parsed plan is indexed by tm_wday
 * (0 = Sunday) and holds minutes since local midnight.
 * @{
 */
#define ARMING_DAY_SLOT 338   /**< bytes per day string, NUL included */
#define ARMING_DAYS 7         /**< day strings of the text, days of the plan */
#define ARMING_SECTIONS 6     /**< items per day; later ones are ignored */
#define REGION_COORD_MAX 10000 /**< largest region coordinate */

/** Covers the minutes m with start <= m < end; 0, 0 is unused. */
typedef struct rec_plan_section {
    int32_t start;
    int32_t end;
} rec_plan_section;

/** The parsed week: days[tm_wday][k], unused sections 0, 0. */
typedef struct rec_plan {
    int32_t reserved; /**< zeroed by the parser, left to the caller */
    rec_plan_section days[ARMING_DAYS][ARMING_SECTIONS];
} rec_plan;

/** Parses the seven day slots of text into *out (zeroed first). 0, or -1
 * for a null argument or a day that fails to parse (the days before it stay
 * parsed); failures are logged. Stateless; any thread. */
BASALT_API int transform_arming_schedule(const char *text, rec_plan *out);
/** 1 if the current local time (TZ re-read) lies in one of today's
 * sections, else 0 (also for null, logged). */
BASALT_API int check_arming_schedule(const rec_plan *plan);
/** 1 if low <= value <= high (and low <= high), else 0. */
BASALT_API int integer_in_range(int value, int low, int high);
/** 1 if all eight corner coordinates lie in 0..REGION_COORD_MAX, else 0. */
BASALT_API int is_valid_quadrangle(int c1, int c2, int c3, int c4, int c5, int c6, int c7, int c8);
/** @} */

/* --------------------------- commands, system time and file cache */
/** \defgroup basalt_sys libbasalt: commands, system time and file cache
 * @{ */
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

/** Serialises ozmo_set_time and ozmo_hwclock_s; other code of the process
 * that changes the time may take it too. */
BASALT_API extern pthread_mutex_t date_mutex;
/**
 * Runs command with /bin/sh -c and waits for it. 0 once it has ended
 * (whatever its exit status), -1 if no child could be created. The command
 * inherits descriptors 0-2 only. While it runs SIGINT and SIGQUIT are
 * ignored (process-wide) and SIGCHLD is blocked in the calling thread; both
 * are restored before the call returns. Blocks the caller; calls from
 * several threads at once are not serialised, so their signal changes mix.
 */
BASALT_API int ozmo_system(const char *command);
/** Sets the system clock to t and, when an RTC device opens, the RTC to t as
 * local time. 0 on success (also without an RTC), -1 on failure (the system
 * clock may already be set when the RTC write fails). Takes date_mutex;
 * needs CAP_SYS_TIME. */
BASALT_API int ozmo_set_time(time_t t);
/** Sets the system clock from the RTC (local time) and the kernel's time
 * zone. 0 on success or when no RTC device opens, -1 on failure. Takes
 * date_mutex; needs CAP_SYS_TIME. */
BASALT_API int ozmo_hwclock_s(void);
/** fdatasync(fd): 0 or -1. */
BASALT_API int sync_file_cache(int fd);
/** Drops the page cache of [offset, offset+len), after fdatasync when
 * sync_first. 0 on success or when fd < 0 or len <= 0, else -1. */
BASALT_API int drop_file_cache_range(int fd, off_t offset, off_t len, int sync_first);
/** drop_file_cache_range over the whole file; -1 for a bad descriptor. */
BASALT_API int drop_file_cache(int fd, int sync_first);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* BASALT_H */

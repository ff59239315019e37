/*
 * Asynchronous DNS lookups on the event loop, with what each failure code
 * means.
 *
 *   dns_lookup SERVER NAME...
 *
 * Resolves every NAME through the DNS server SERVER (dotted IPv4) and prints
 * one line per name: its address, or the failure code, its text and what a
 * caller would do about it. Exits 0 when every name resolved, 1 when any
 * failed, 2 for a usage error.
 *
 * Note: besides the servers the handler names, the resolver always asks
 * 114.114.114.114 and 8.8.8.8 too.
 *
 * Build: cc -std=c99 dns_lookup.c $(pkg-config --cflags --libs libbasalt)
 */
#define _POSIX_C_SOURCE 200809L
#include <basalt.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

static uint32_t g_server; /* network byte order, as the resolver wants it */
static int g_pending;     /* lookups still waiting for their outcome */
static int g_failed;

/* Called at every dns_query_start: the application's own server list (from
 * its network configuration, in a real camera). */
static int get_servers(uint32_t *first, uint32_t *second, uint32_t *third) {
    (void)second;
    (void)third;
    *first = g_server;
    return 0;
}

/* What each code tells the caller to do next. */
static const char *advice(int code) {
    switch (code) {
    case DNS_ERR_BAD_ARGS: return "fix the name (null, or DNS_HOST_MAX characters or more)";
    case DNS_ERR_NO_SERVER: return "no DNS server configured: check the network settings";
    case DNS_ERR_TIMEOUT: return "no answer within 5 s: retry later";
    case DNS_ERR_RESPONSE: return "the server refused or does not know the name";
    case DNS_ERR_NO_ADDRESS: return "the name exists but has no IPv4 address";
    case DNS_ERR_SEND: case DNS_ERR_RECV: return "the network is down: retry later";
    case DNS_ERR_NOMEM: case DNS_ERR_WATCH: case DNS_ERR_TICK: return "out of resources";
    default: return "unexpected code";
    }
}

/* The last outcome ends the program. */
static void lookup_done(void) {
    if (--g_pending == 0) {
        fflush(stdout);
        exit(g_failed ? 1 : 0);
    }
}

static void on_failed(void *user, int code);

static void on_resolved(uint32_t addr, void *user) {
    const char *name = user;
    struct in_addr a;
    a.s_addr = addr;
    printf("%s: %s\n", name, inet_ntoa(a));
    /* A lookup is named by (host, callbacks, user): free it by the same
     * four values once its outcome is in. A callback may do this. */
    dns_query_free(name, on_resolved, on_failed, user);
    lookup_done();
}

static void on_failed(void *user, int code) {
    const char *name = user;
    printf("%s: failed, code %d (%s): %s\n", name, code, basalt_strerror(code), advice(code));
    g_failed++;
    dns_query_free(name, on_resolved, on_failed, user);
    lookup_done();
}

int main(int argc, char **argv) {
    struct in_addr server;
    int i;
    if (argc < 3 || inet_pton(AF_INET, argv[1], &server) != 1) {
        fprintf(stderr, "usage: dns_lookup SERVER NAME...\n");
        return 2;
    }
    g_server = server.s_addr;
    /* The order matters: loop, resolver, then the server handler. */
    inet_init();
    dns_list_init();
    register_get_dns_server_handle(get_servers);
    g_pending = argc - 2;
    for (i = 2; i < argc; i++) {
        /* Outcomes come only through the callbacks: on the loop thread, or
         * right here for an IPv4 literal or bad arguments. */
        dns_query_start(argv[i], on_resolved, on_failed, argv[i]);
    }
    inet_start_loop(); /* never returns; the last outcome ends the program */
    return 1;
}

/*
 * A TLS client through the connection manager: the name is resolved on the
 * event loop, the connection and its handshake are supervised there, and
 * the server's certificate is checked against a CA file and the name.
 *
 *   tls_client DNS_SERVER HOST PORT CA_FILE [REQUEST]
 *
 * Connects to HOST:PORT over TLS (HOST resolved through DNS_SERVER, a
 * dotted IPv4 address), sends REQUEST (default "status") and a newline,
 * prints the first reply and exits 0; on a failure it prints the code and
 * exits 1. Usage errors exit 2.
 *
 * Note: besides DNS_SERVER, the resolver always asks 114.114.114.114 and
 * 8.8.8.8 too.
 *
 * Build: cc -std=c99 tls_client.c $(pkg-config --cflags --libs libtether)
 */
#define _POSIX_C_SOURCE 200809L
#include <tether.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t g_dns_server;
static char g_request[256];

static int get_servers(uint32_t *first, uint32_t *second, uint32_t *third) {
    (void)second;
    (void)third;
    *first = g_dns_server;
    return 0;
}

/* Every callback runs on the loop thread; freeing its own record from
 * inside is allowed. */
static void finish(tcp_connection *conn, int status) {
    tcp_connection_free(conn);
    fflush(stdout);
    exit(status);
}

static void on_connected(tcp_connection *conn) {
    int len = (int)strlen(g_request);
    printf("connected to %s:%u, TLS established\n", conn->host, (unsigned)conn->port);
    /* On the loop thread tcp_send_data makes one attempt: a short request
     * into an empty socket goes out whole. A large one would go on from
     * tcp_connection_wait_writable when this returns 0 or part. */
    if (tcp_send_data(conn, g_request, len) != len) {
        printf("the request did not go out\n");
        finish(conn, 1);
    }
}

static void on_readable(tcp_connection *conn) {
    char reply[512];
    int n = tcp_recv_data(conn, reply, (int)sizeof reply - 1);
    /* 0: nothing decrypted yet (part of a record), or the peer closed; a
     * peer that went away is reported through on_error by the manager. */
    if (n == 0)
        return;
    if (n < 0) {
        printf("receiving failed\n");
        finish(conn, 1);
    }
    reply[n] = '\0';
    printf("reply: %s", reply);
    if (reply[n - 1] != '\n')
        printf("\n");
    finish(conn, 0);
}

/* err_code is a TCP_CONN_ERR_ code, or a DNS_ERR_ code passed on from the
 * resolver; with TCP_CONN_ERR_TLS_HANDSHAKE ssl_err holds the engine's. */
static void on_error(tcp_connection *conn) {
    printf("connection failed: code %d (%s)", (int)conn->err_code, tether_strerror(conn->err_code));
    if (conn->err_code == TCP_CONN_ERR_TLS_HANDSHAKE)
        printf(", TLS code %d (%s)", (int)conn->ssl_err, tether_strerror(conn->ssl_err));
    printf("\n");
    /* A service would tcp_connection_start again after a back-off. */
    finish(conn, 1);
}

int main(int argc, char **argv) {
    struct in_addr dns;
    char *end;
    unsigned long port;
    tcp_connection *conn;
    if (argc < 5 || argc > 6 || inet_pton(AF_INET, argv[1], &dns) != 1) {
        fprintf(stderr, "usage: tls_client DNS_SERVER HOST PORT CA_FILE [REQUEST]\n");
        return 2;
    }
    port = strtoul(argv[3], &end, 10);
    if (*end || port == 0 || port > 65535) {
        fprintf(stderr, "tls_client: bad port '%s'\n", argv[3]);
        return 2;
    }
    g_dns_server = dns.s_addr;
    snprintf(g_request, sizeof g_request, "%s\n", argc == 6 ? argv[5] : "status");

    /* Loop, resolver (with its server handler), then the manager. */
    inet_init();
    dns_list_init();
    register_get_dns_server_handle(get_servers);
    tcp_connection_list_init();

    /* use_ssl 1 with a CA file: the server must present a certificate from
     * that CA naming HOST. */
    conn = tcp_connection_new(argv[2], (uint32_t)port, 1, argv[4], on_connected, on_readable,
                              on_error, NULL);
    if (!conn) {
        fprintf(stderr, "tls_client: bad host or CA path\n");
        return 2;
    }
    tcp_connection_start(conn); /* the outcome comes through the callbacks */
    inet_start_loop();          /* never returns */
    return 1;
}

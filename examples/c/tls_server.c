/*
 * A TLS server with tls_server_new: the library accepts on the listening
 * socket and runs each handshake on the event loop, closing handshakes past
 * their deadline; the application gets each connection once it is secured.
 *
 *   tls_server PORT KEY_FILE CERT_FILE [CONNECTIONS]
 *
 * Listens on PORT (all addresses) with the PEM RSA key and certificate,
 * answers one request line on each connection with "ok: <request>", and
 * exits 0 after CONNECTIONS (default 1) connections were served. Prints
 * "listening on port PORT" once it accepts. Usage errors exit 2.
 *
 * Build: cc -std=c99 tls_server.c $(pkg-config --cflags --libs libtether)
 */
#define _POSIX_C_SOURCE 200809L
#include <tether.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxPending = 8, kMaxClients = 16 };

/* A secured connection, waiting for its request. */
struct client {
    SSLSession *ssl; /* null: slot free */
    int sock;
    int watch;       /* loop watcher of sock */
};

static struct {
    tls_server *srv;
    int listen_fd;
    int to_serve;
    int served;
    struct client clients[kMaxClients];
} app;

static struct client *client_of(int sock) {
    int i;
    for (i = 0; i < kMaxClients; i++)
        if (app.clients[i].ssl && app.clients[i].sock == sock)
            return &app.clients[i];
    return NULL;
}

static void drop_client(struct client *c) {
    SSLShutdown(c->ssl); /* close_notify; the socket is ours to close */
    SSLFree(c->ssl);
    inet_del_socket(c->watch);
    close(c->sock);
    c->ssl = NULL;
}

/* A one-shot timer: tls_server_free must not run inside the server's own
 * on_ready, where the last request may have been served. */
static void finish(void *arg) {
    (void)arg;
    tls_server_free(app.srv);
    close(app.listen_fd);
    printf("served %d connection(s)\n", app.served);
    fflush(stdout);
    exit(0);
}

/* Reads what is there: the request may already sit decrypted in the
 * session when the handshake ends, so this also runs from on_ready. */
static void serve(struct client *c) {
    char req[256];
    char reply[300];
    int n = SSLRead(c->ssl, req, (int)sizeof req - 1);
    if (n == 0 && SSLGetError(c->ssl, n) == SSL_ERROR_WANT_READ_CODE)
        return; /* nothing yet: the watcher calls again */
    if (n <= 0) {
        printf("connection %d: closed before a request\n", c->sock);
        drop_client(c);
        return;
    }
    req[n] = '\0';
    req[strcspn(req, "\r\n")] = '\0';
    printf("request: %s\n", req);
    snprintf(reply, sizeof reply, "ok: %s\n", req);
    if (SSLWrite(c->ssl, reply, (int)strlen(reply)) != (int)strlen(reply))
        printf("connection %d: the reply did not go out\n", c->sock);
    drop_client(c);
    if (++app.served == app.to_serve)
        inet_add_high_precision_timer(finish, NULL, 1, INET_TIMER_ONESHOT);
}

static void on_client_readable(int sock) {
    struct client *c = client_of(sock);
    if (c)
        serve(c);
}

/* The handshake is done: the session and socket are ours from here on,
 * and no longer watched by the server. */
static void on_ready(SSLSession *ssl, int sock, void *user) {
    struct client *c = NULL;
    int i;
    (void)user;
    for (i = 0; i < kMaxClients && !c; i++)
        if (!app.clients[i].ssl)
            c = &app.clients[i];
    printf("connection %d: handshake done\n", sock);
    if (!c || (c->watch = inet_add_socket(sock, on_client_readable, NULL, NULL)) < 0) {
        SSLFree(ssl);
        close(sock);
        return;
    }
    c->ssl = ssl;
    c->sock = sock;
    serve(c);
}

int main(int argc, char **argv) {
    char *end;
    unsigned long port;
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: tls_server PORT KEY_FILE CERT_FILE [CONNECTIONS]\n");
        return 2;
    }
    port = strtoul(argv[1], &end, 10);
    app.to_serve = argc == 5 ? atoi(argv[4]) : 1;
    if (*end || port == 0 || port > 65535 || app.to_serve < 1) {
        fprintf(stderr, "tls_server: bad port or connection count\n");
        return 2;
    }
    inet_init();
    /* Address 0 (any) and the port, in host order; listening, non-blocking. */
    app.listen_fd = sock_create_tcp(0, (uint16_t)port);
    if (app.listen_fd < 0 || listen(app.listen_fd, 16) != 0 || sock_non_block(app.listen_fd) != 0) {
        perror("tls_server: listen");
        return 1;
    }
    app.srv = tls_server_new(app.listen_fd, argv[2], argv[3], TLS_SERVER_HANDSHAKE_MS,
                             kMaxPending, on_ready, NULL);
    if (!app.srv) {
        fprintf(stderr, "tls_server: the key or certificate does not load\n");
        return 1;
    }
    printf("listening on port %lu\n", port);
    fflush(stdout);
    inet_start_loop(); /* never returns */
    return 1;
}

// A TLS server with the library's server policy, for scanners run by hand
// (scripts/testssl.sh): tls_server on the event loop, listening on
// 127.0.0.1:<port>. Each client that completes the handshake gets one short
// HTTP answer to whatever it sends first, then close_notify. Runs until
// killed. "modern" as a fourth argument gives the server the modern policy.
//   tls_policy_server <key.pem> <cert.pem> <port> [modern]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "basalt.h"
#include "tether.h"

namespace {

constexpr int kRecvAttempts = 2000;  // ms for the client's first request
constexpr int kSendAttempts = 100;
const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";

// On its own thread, so that one slow client does not hold the loop.
void answer(SSLSession *ssl, int sock) {
    char buf[4096];
    if (sslRecvData(ssl, buf, sizeof buf, kRecvAttempts) > 0)
        sslSendData(ssl, kAnswer, sizeof kAnswer - 1, kSendAttempts);
    SSLShutdown(ssl);
    SSLFree(ssl);
    close(sock);
}

void on_ready(SSLSession *ssl, int sock, void *) { std::thread(answer, ssl, sock).detach(); }

int listen_on(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0)
        return -1;
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    bool modern = argc == 5 && strcmp(argv[4], "modern") == 0;
    if (argc != 4 && !modern) {
        fprintf(stderr, "usage: %s KEY CERT PORT [modern]\n", argv[0]);
        return 2;
    }
    int fd = listen_on(atoi(argv[3]));
    if (fd < 0 || inet_init() != 0) {
        perror("listen");
        return 1;
    }
    tls_server *srv = tls_server_new(fd, argv[1], argv[2], TLS_SERVER_HANDSHAKE_MS, 0, on_ready, nullptr);
    if (!srv) {
        fprintf(stderr, "cannot load %s and %s\n", argv[1], argv[2]);
        return 1;
    }
    if (modern && tls_server_set_tls_policy(srv, TETHER_TLS_POLICY_MODERN) != 0) {
        fprintf(stderr, "the modern policy was refused\n");
        return 1;
    }
    printf("listening on 127.0.0.1:%s\n", argv[3]);
    fflush(stdout);
    inet_start_loop();
    return 0;
}

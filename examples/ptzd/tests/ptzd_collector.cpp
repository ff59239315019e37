// ptzd_collector ADDR PORT KEY CERT [NAME]: a collector for ptzd built on
// tls_server_new, for machines without openssl s_server (the ARM guest).
// It accepts TLS connections on ADDR:PORT with the key and certificate and
// prints every line a client sends, as it arrives; with NAME it also
// answers DNS queries for NAME with ADDR on ADDR:53, so that ptzd resolves
// the collector by name there too. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "basalt.h"
#include "dns_responder.h"
#include "tether.h"

namespace {

// One client: its session and what it sent that has no newline yet.
struct Client {
    SSLSession *ssl;
    int watch;
    std::string partial;
};
std::map<int, Client> g_clients;

void drop(int fd) {
    Client &c = g_clients[fd];
    inet_del_socket(c.watch);
    SSLFree(c.ssl);
    close(fd);
    g_clients.erase(fd);
}

void on_data(int fd) {
    auto it = g_clients.find(fd);
    if (it == g_clients.end())
        return;
    Client &c = it->second;
    char buf[4096];
    int n = SSLRead(c.ssl, buf, sizeof buf);
    if (n <= 0) {
        // Waiting for more of a record, unless the peer has gone (EOF).
        char b;
        bool eof = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        if (eof || SSLGetError(c.ssl, n) != SSL_ERROR_WANT_READ_CODE)
            drop(fd);
        return;
    }
    c.partial.append(buf, size_t(n));
    size_t nl;
    while ((nl = c.partial.find('\n')) != std::string::npos) {
        printf("%s\n", c.partial.substr(0, nl).c_str());
        c.partial.erase(0, nl + 1);
    }
    fflush(stdout);
}

void on_ready(SSLSession *ssl, int sock, void *) {
    int watch = inet_add_socket(sock, on_data, nullptr, nullptr);
    if (watch < 0) {
        SSLFree(ssl);
        close(sock);
        return;
    }
    g_clients[sock] = Client{ssl, watch, ""};
    fprintf(stderr, "ptzd_collector: a client connected\n");
}

int listener(const char *addr, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (fd < 0 || inet_pton(AF_INET, addr, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        perror("ptzd_collector: listen");
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: ptzd_collector ADDR PORT KEY CERT [NAME]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    testsupport::DnsResponder dns;
    if (argc == 6) {
        if (!dns.start({argv[1]})) {
            fprintf(stderr, "ptzd_collector: no DNS server on %s\n", argv[1]);
            return 1;
        }
        testsupport::DnsReply reply;
        reply.addrs = {argv[1]};
        dns.script("", argv[5], {reply});
    }
    if (inet_init() != 0)
        return 1;
    int fd = listener(argv[1], atoi(argv[2]));
    if (fd < 0)
        return 1;
    tls_server *srv = tls_server_new(fd, argv[3], argv[4], TLS_SERVER_HANDSHAKE_MS, 0, on_ready, nullptr);
    if (!srv)
        return 1;
    printf("listening on %s:%s\n", argv[1], argv[2]);
    inet_start_loop();
    return 1;
}

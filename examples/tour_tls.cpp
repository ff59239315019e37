// TLS: our server session and our client session shake hands over a socket
// pair, with certificates made on the spot; the server's first record shows
// the version and suite they agreed on.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tether.h"
#include "tour.h"
#include "tour_certs.h"

namespace {

std::string g_dir;
const char *version_name(int major, int minor);

unsigned char g_first[128];
size_t g_first_len;

// The client's receive callback: the socket's, keeping the first bytes the
// server sent (its ServerHello record).
int recording_recv(SSLSession *ssl, char *buf, int sz, void *ctx) {
    int n = EmbedReceive(ssl, buf, sz, ctx);
    for (int i = 0; i < n && g_first_len < sizeof g_first; ++i)
        g_first[g_first_len++] = static_cast<unsigned char>(buf[i]);
    return n;
}

// Record header (5), handshake header (4), version (2), random (32),
// session id, then the chosen suite: where it stands in the recorded
// bytes, or 0 when they hold no whole ServerHello up to it.
size_t chosen_suite_at() {
    if (g_first_len < 44 || g_first[5] != 2)
        return 0;
    size_t at = 44 + g_first[43];
    return at + 2 <= g_first_len ? at : 0;
}

void print_server_hello() {
    size_t at = chosen_suite_at();
    if (!at)
        return;
    printf("  ServerHello: %s, cipher suite 0x%02X%02X%s\n", version_name(g_first[9], g_first[10]),
           g_first[at], g_first[at + 1],
           g_first[at] == 0 && g_first[at + 1] == 0x3D ? " (TLS_RSA_WITH_AES_256_CBC_SHA256)" : "");
}

// Steps both ends until each has finished or 100 steps have gone by;
// *steps tells how many it took. True when both finished.
bool shake_hands(SSLSession *client, SSLSession *server, int *steps, int *c, int *s) {
    *c = *s = *steps = 0;
    SSLCheckDomainName(client, "camera.local");
    while ((*c != 1 || *s != 1) && *steps < 100) {
        ++*steps;
        if (*c != 1)
            *c = SSLConnect(client);
        if (*s != 1)
            *s = SSLAccept(server);
    }
    return *c == 1 && *s == 1;
}

const char *tls13_suite_name(int second) {
    switch (second) {
    case 0x01: return "TLS_AES_128_GCM_SHA256";
    case 0x02: return "TLS_AES_256_GCM_SHA384";
    case 0x03: return "TLS_CHACHA20_POLY1305_SHA256";
    default: return "?";
    }
}

// The same two ends on the opt-in modern policy: the ServerHello names a
// TLS 1.3 suite (its version field stays TLS 1.2; supported_versions says
// 1.3).
int modern_handshake(const std::string &key, const std::string &pem, const std::string &ca) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return 1;
    SSLCtx *sctx = sslCtxInit(key.c_str(), pem.c_str());
    SSLCtx *cctx = sslClientCtxInit(ca.c_str(), 1, 0);
    int ok = sctx && cctx && tether_set_tls_policy(sctx, TETHER_TLS_POLICY_MODERN) == 0 &&
             tether_set_tls_policy(cctx, TETHER_TLS_POLICY_MODERN) == 0;
    SSLSession *server = ok ? SSLNew(sctx) : nullptr;
    if (server)
        SSLSetFd(server, fds[0]);
    if (ok)
        CyaSSL_SetIORecv(cctx, recording_recv);
    SSLSession *client = ok ? sslClientInit(cctx, fds[1]) : nullptr;
    g_first_len = 0;
    int c = 0, s = 0, steps = 0;
    bool done = server && client && shake_hands(client, server, &steps, &c, &s);
    size_t suite_at = chosen_suite_at();
    if (done && suite_at)
        printf("  modern policy (tether_set_tls_policy): handshake after %d steps, suite 0x%02X%02X (%s)\n",
               steps, g_first[suite_at], g_first[suite_at + 1], tls13_suite_name(g_first[suite_at + 1]));
    else
        printf("  modern policy: handshake failed (client %d, server %d)\n", c, s);
    sslClientFree(client);
    SSLFree(server);
    SSLCtxFree(sctx);
    close(fds[0]);
    close(fds[1]);
    return done ? 0 : 1;
}

const char *version_name(int major, int minor) {
    if (major != 3)
        return "?";
    static const char *const names[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2"};
    return minor >= 0 && minor <= 3 ? names[minor] : "?";
}

int run() {
    g_dir = tour::make_certs("camera.local");
    if (g_dir.empty()) {
        printf("  openssl could not make the certificates\n");
        return 1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0)
        return 1;
    std::string key = g_dir + "/server.key", pem = g_dir + "/server.pem", ca = g_dir + "/ca.pem";
    SSLSession *server = setSSLAccept(fds[0], key.c_str(), pem.c_str());
    SSLCtx *ctx = sslClientCtxInit(ca.c_str(), 1, 0);
    if (ctx)
        CyaSSL_SetIORecv(ctx, recording_recv);
    SSLSession *client = ctx ? sslClientInit(ctx, fds[1]) : nullptr;
    if (!server || !client)
        return 1;
    printf("  server session from key and certificate files (server contexts so far: %d)\n", serverSslCnt);
    int c, s, steps;
    int ok = shake_hands(client, server, &steps, &c, &s);
    printf("  handshake finished after %d steps: client %d, server %d\n", steps, c, s);
    print_server_hello();
    const char ping[] = "pan 30 tilt -5";
    char buf[64] = {0};
    if (ok && sslSendData(client, ping, sizeof ping, 100) == static_cast<int>(sizeof ping) &&
        sslRecvData(server, buf, sizeof buf, 30) > 0)
        printf("  client sent \"%s\", server read \"%s\"\n", ping, buf);
    sslClientFree(client);
    int r = sslRecvData(server, buf, sizeof buf, 5);
    printf("  client sent close_notify: server read %d, engine code %d\n", r, SSLGetLastError(server));
    freeSrvSSL(server);
    close(fds[0]);
    close(fds[1]);
    int modern = modern_handshake(key, pem, ca);
    tour::remove_dir(g_dir);
    return ok && modern == 0 ? 0 : 1;
}

}  // namespace

TOUR(60, "TLS: our server and client sessions over a socket pair", run)

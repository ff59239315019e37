// Connection manager: a TLS connection to "camera.local", resolved by the
// resolver through dnsmasq and verified against our CA, to a server run by
// this demo with libtether's own server session; then a refused port.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "dns_responder.h"
#include "netns.h"
#include "tether.h"
#include "tour.h"
#include "tour_certs.h"

namespace {

// Makes two connection attempts one after the other and succeeds only if the first gets a reply
// and the second fails with the expected code. The callbacks report each outcome through g_done,
// which run() polls and the server thread also watches. The name server, certificates and listener
// must all be ready before the first attempt starts.
const char kServer[] = "10.77.0.1";
const char kDns[] = "10.77.0.53";
const uint16_t kPort = 8443;
uint32_t g_dns;
// 0 while an attempt is pending, 1 once a reply has arrived, otherwise the connection's error
// code.
std::atomic<int> g_done{0};

int servers(uint32_t *a, uint32_t *, uint32_t *) {
    *a = g_dns;
    return 0;
}

double ms_since(int64_t t0) { return (ozmo_get_us() - t0) / 1000.0; }
int64_t g_t0;

void connected(tcp_connection *c) {
    printf("  %6.1f ms  on_connected: state %d (secured), socket %d\n", ms_since(g_t0), c->state, c->sock);
    const char req[] = "GET /status";
    printf("  %6.1f ms  sent \"%s\": %d bytes\n", ms_since(g_t0), req, tcp_send_data(c, req, sizeof req - 1));
}

// One byte of the zeroed buffer is held back, so the text stays terminated even at 127 bytes.
void readable(tcp_connection *c) {
    char buf[128] = {0};
    int n = tcp_recv_data(c, buf, sizeof buf - 1);
    if (n > 0) {
        printf("  %6.1f ms  on_readable: \"%s\"\n", ms_since(g_t0), buf);
        g_done = 1;
    }
}

void failed(tcp_connection *c) {
    printf("  %6.1f ms  on_error: code %d\n", ms_since(g_t0), c->err_code);
    // g_done is set last, because run() frees the connection once it sees a nonzero value.
    tcp_connection_stop(c);
    g_done = c->err_code;
}

// One TLS client served with setSSLAccept on a non-blocking socket.
void serve(int listener, std::string dir) {
    int s = accept(listener, nullptr, nullptr);
    if (s < 0)
        return;
    SSLSession *ssl = setSSLAccept(s, (dir + "/server.key").c_str(), (dir + "/server.pem").c_str());
    // At most 2000 rounds of up to 5 ms, so a silent client is given up after about 10 seconds.
    for (int i = 0; ssl && SSLAccept(ssl) != 1 && i < 2000; ++i) {
        struct pollfd p = {s, POLLIN, 0};
        poll(&p, 1, 5);
    }
    char buf[64] = {0};
    if (ssl && sslRecvData(ssl, buf, sizeof buf - 1, 1000) > 0) {
        const char reply[] = "200 pan=30 tilt=-5";
        sslSendData(ssl, reply, sizeof reply - 1, 100);
    }
    // Keeps the session open until the client reports an outcome, for about a second at most.
    for (int i = 0; i < 200 && !g_done; ++i) usleep(5000);
    freeSrvSSL(ssl);
    close(s);
}

bool wait_done() {
    for (int i = 0; i < 2000 && !g_done; ++i) usleep(5000);
    return g_done != 0;
}

int run() {
    if (!tour::isolated()) {
        printf("  skipped: needs the demo's private network namespace\n");
        return 0;
    }
    std::string dir = tour::make_certs("camera.local");
    if (dir.empty())
        return 1;
    testsupport::add_loopback_addr(kServer);
    // Both addresses must exist before dnsmasq and the listener use them.
    testsupport::add_loopback_addr(kDns);
    tour::start_loop();
    dns_list_init();
    inet_pton(AF_INET, kDns, &g_dns);
    register_get_dns_server_handle(servers);
    tcp_connection_list_init();

    testsupport::Dnsmasq dnsmasq;
    if (!dnsmasq.start(kDns, {std::string("--host-record=camera.local,") + kServer})) {
        printf("  dnsmasq is not available\n");
        return 1;
    }
    int listener = sock_create_tcp(ntohl(inet_addr(kServer)), kPort);
    if (listener < 0 || listen(listener, 4) != 0)
        return 1;
    std::thread server(serve, listener, dir);
    std::string ca = dir + "/ca.pem";
    printf("  camera.local -> %s by dnsmasq on %s; TLS server on port %u\n", kServer, kDns, kPort);

    g_t0 = ozmo_get_us();
    tcp_connection *c = tcp_connection_new("camera.local", kPort, 1, ca.c_str(), connected, readable,
                                           failed, nullptr);
    tcp_connection_start(c);
    bool ok = wait_done() && g_done == 1;
    tcp_connection_free(c);
    // Join before g_done is reset, since the server thread waits on it and still uses the
    // listener.
    server.join();
    close(listener);

    g_done = 0;
    printf("  a plain connection to a port where nothing listens:\n");
    g_t0 = ozmo_get_us();
    c = tcp_connection_new(kServer, kPort + 1, 0, nullptr, connected, readable, failed, nullptr);
    tcp_connection_start(c);
    // The earlier result comes last in the condition, so this attempt is waited for even if the
    // first one failed.
    ok = wait_done() && g_done == 1207 && ok;
    tcp_connection_free(c);
    dnsmasq.stop();
    tour::remove_dir(dir);
    return ok ? 0 : 1;
}

}  // namespace

TOUR(65, "connections: TLS to a resolved, verified server, and a refused port", run)

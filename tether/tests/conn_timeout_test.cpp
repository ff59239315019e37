// The two 15-second budgets of the connection manager, run side by side:
// a connect whose SYNs vanish, and a TLS server that accepts but never
// answers the ClientHello.
#include <string>

#include "conn_fixture.h"

using namespace conntest;

namespace {

const char kServerAddr[] = "10.20.0.1";
const char kBlackhole[] = "10.30.0.9";

TEST(ConnTimeouts, SynDropGives1206AndSilentTlsServerGives1302) {
    ASSERT_TRUE(testsupport::add_loopback_addr(kServerAddr));
    // Packets to 10.30.0.9 leave through one end of a veth pair towards a MAC
    // nobody has: the SYNs vanish and the socket stays in SYN_SENT.
    ASSERT_EQ(testsupport::run_cmd("ip link add bh0 type veth peer name bh1 && "
                                   "ip link set bh0 up && ip link set bh1 up && "
                                   "ip addr add 10.30.0.1/24 dev bh0 && "
                                   "ip neigh add %s lladdr 02:00:00:00:00:99 dev bh0 nud permanent",
                                   kBlackhole),
              0);
    init_world();

    Events syn;
    tcp_connection *c1 = tcp_connection_new(kBlackhole, 80, 0, nullptr, ev_connected, ev_readable,
                                            ev_error, &syn);
    Listener silent(kServerAddr);
    Events tls;
    tcp_connection *c2 = tcp_connection_new(kServerAddr, silent.port, 1, "SSL_CERT_NO_CHECK_SERVER",
                                            ev_connected, ev_readable, ev_error, &tls);
    int64_t t0 = ozmo_get_us();
    ASSERT_EQ(tcp_connection_start(c1), 0);
    ASSERT_EQ(tcp_connection_start(c2), 0);
    int peer = silent.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(wait_for([&] { return syn.errors.load() && tls.errors.load(); }, 40000));
    EXPECT_EQ(syn.err_code.load(), 1206);
    EXPECT_EQ(tls.err_code.load(), 1302);
    // 150 ticks of 100 ms each: the budgets are spent, not cut short.
    EXPECT_GE(syn.error_at.load() - t0, 14000000);
    EXPECT_GE(tls.error_at.load() - t0, 14000000);
    EXPECT_EQ(syn.connected.load() + tls.connected.load(), 0);
    tcp_connection_free(c1);
    tcp_connection_free(c2);
    close(peer);
}

}  // namespace

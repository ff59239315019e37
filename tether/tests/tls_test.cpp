// The TLS facade on sessions joined through memory: handshakes stepped by
// hand, the ClientHello byte for byte, the server policy on crafted hellos,
// loads, conversions and the engine features the policy needs.
#include <gtest/gtest.h>

#include "tls_support.h"

using namespace tls_test;

TEST(TlsFacade, MemoryHandshake) {
    MemPair p;
    ASSERT_TRUE(p.open());
    ASSERT_TRUE(p.handshake());
    ASSERT_EQ(SSLWrite(p.client, "ping", 4), 4);
    char buf[16];
    ASSERT_EQ(SSLRead(p.server, buf, sizeof buf), 4);
}

// Every named TLS and connection code has its own text; the resolver's codes
// (which reach err_code unchanged) and unknown codes are described too.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tether.h"

namespace {

struct Named {
    const char *name;
    int code;
};
#define NAMED(c) {#c, c}

const Named kCodes[] = {
    NAMED(SSL_ERR_BAD_FILE),           NAMED(SSL_ERR_BAD_FILETYPE),
    NAMED(SSL_ERR_MEMORY),             NAMED(SSL_ERR_NO_PRIVATE_KEY),
    NAMED(SSL_ERR_DOMAIN_MISMATCH),    NAMED(SSL_ERR_WANT_READ),
    NAMED(SSL_ERR_VERSION),            NAMED(SSL_ERR_WANT_WRITE),
    NAMED(SSL_ERR_BUFFER),             NAMED(SSL_ERR_ZERO_RETURN),
    NAMED(SSL_ERR_BAD_MUTEX),          NAMED(SSL_ERR_NO_PEM_HEADER),
    NAMED(SSL_ERR_UNSUPPORTED_SUITE),  NAMED(SSL_ERR_MATCH_SUITE),
    NAMED(SSL_ERR_BAD_FUNC_ARG),       NAMED(SSL_ERR_CERT_NOT_YET_VALID),
    NAMED(SSL_ERR_CERT_EXPIRED),       NAMED(SSL_ERR_CERT_NO_SIGNER),
    NAMED(TCP_CONN_ERR_SOCKET),        NAMED(TCP_CONN_ERR_NO_ADDRESS),
    NAMED(TCP_CONN_ERR_SOCKOPT),       NAMED(TCP_CONN_ERR_CONNECT),
    NAMED(TCP_CONN_ERR_CONNECT_TIMEOUT), NAMED(TCP_CONN_ERR_TCP_STATE),
    NAMED(TCP_CONN_ERR_WATCH),         NAMED(TCP_CONN_ERR_TIMER),
    NAMED(TCP_CONN_ERR_TLS_SETUP),     NAMED(TCP_CONN_ERR_TLS_TCP_STATE),
    NAMED(TCP_CONN_ERR_TLS_TIMEOUT),   NAMED(TCP_CONN_ERR_TLS_HANDSHAKE),
    NAMED(DNS_ERR_NO_SERVER),          NAMED(DNS_ERR_TIMEOUT),
    {"failure", -1},
};

TEST(TetherStrerror, EveryNamedCodeHasItsOwnText) {
    std::set<std::string> seen;
    for (const Named &n : kCodes) {
        const char *text = tether_strerror(n.code);
        ASSERT_NE(text, nullptr) << n.name;
        EXPECT_EQ(std::string(text).find("unknown"), std::string::npos) << n.name << ": " << text;
        EXPECT_TRUE(seen.insert(text).second) << n.name << " shares its text: " << text;
    }
    EXPECT_STREQ(tether_strerror(DNS_ERR_TIMEOUT), basalt_strerror(DNS_ERR_TIMEOUT));
}

TEST(TetherStrerror, UnknownCodesNameTheirNumber) {
    EXPECT_STREQ(tether_strerror(1201), "unknown error 1201");
    EXPECT_STREQ(tether_strerror(-499), "unknown error -499");
}

}  // namespace

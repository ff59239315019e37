// Every named TLS, SSLGetError and connection code has its own text; the resolver's codes
// (which reach err_code unchanged) and unknown codes are described too.
#include <string>

#include <gtest/gtest.h>

#include "code_texts.h"

#include "tether.h"

namespace {

// Checks tether_strerror from two sides: the codes in this table go through one shared helper,
// while numbers outside it must come back inside a fallback text. A code missing from the table is
// not covered by the helper's check, so a new named code needs its entry here. The last entry is
// written out by hand because plain -1 has no macro name to give.
const NamedCode kCodes[] = {
    NAMED_CODE(SSL_ERR_BAD_FILE),           NAMED_CODE(SSL_ERR_BAD_FILETYPE),
    NAMED_CODE(SSL_ERR_MEMORY),             NAMED_CODE(SSL_ERR_NO_PRIVATE_KEY),
    NAMED_CODE(SSL_ERR_DOMAIN_MISMATCH),    NAMED_CODE(SSL_ERR_WANT_READ),
    NAMED_CODE(SSL_ERR_VERSION),            NAMED_CODE(SSL_ERR_WANT_WRITE),
    NAMED_CODE(SSL_ERR_BUFFER),             NAMED_CODE(SSL_ERR_ZERO_RETURN),
    NAMED_CODE(SSL_ERR_BAD_MUTEX),          NAMED_CODE(SSL_ERR_NO_PEM_HEADER),
    NAMED_CODE(SSL_ERR_UNSUPPORTED_SUITE),  NAMED_CODE(SSL_ERR_MATCH_SUITE),
    NAMED_CODE(SSL_ERR_BAD_FUNC_ARG),       NAMED_CODE(SSL_ERR_CERT_NOT_YET_VALID),
    NAMED_CODE(SSL_ERR_CERT_EXPIRED),       NAMED_CODE(SSL_ERR_CERT_NO_SIGNER),
    NAMED_CODE(SSL_ERR_ALERT_FATAL),
    NAMED_CODE(TCP_CONN_ERR_SOCKET),        NAMED_CODE(TCP_CONN_ERR_NO_ADDRESS),
    NAMED_CODE(TCP_CONN_ERR_SOCKOPT),       NAMED_CODE(TCP_CONN_ERR_CONNECT),
    NAMED_CODE(TCP_CONN_ERR_CONNECT_TIMEOUT), NAMED_CODE(TCP_CONN_ERR_TCP_STATE),
    NAMED_CODE(TCP_CONN_ERR_WATCH),         NAMED_CODE(TCP_CONN_ERR_TIMER),
    NAMED_CODE(TCP_CONN_ERR_TLS_SETUP),     NAMED_CODE(TCP_CONN_ERR_TLS_TCP_STATE),
    NAMED_CODE(TCP_CONN_ERR_TLS_TIMEOUT),   NAMED_CODE(TCP_CONN_ERR_TLS_HANDSHAKE),
    NAMED_CODE(SSL_ERROR_WANT_READ_CODE),   NAMED_CODE(SSL_ERROR_WANT_WRITE_CODE),
    NAMED_CODE(SSL_ERROR_CLOSED_CODE),      NAMED_CODE(SSL_ERROR_ZERO_RET_CODE),
    NAMED_CODE(DNS_ERR_NO_SERVER),          NAMED_CODE(DNS_ERR_TIMEOUT),
    NamedCode{"failure", -1},
};

TEST(TetherStrerror, EveryNamedCodeHasItsOwnText) {
    expect_own_texts(kCodes, tether_strerror);
    // The comparison is by content, not by pointer, so rewording this text on one side only fails
    // here.
    EXPECT_STREQ(tether_strerror(DNS_ERR_TIMEOUT), basalt_strerror(DNS_ERR_TIMEOUT));
}

TEST(TetherStrerror, UnknownCodesNameTheirNumber) {
    // 1201 lies close to real connection codes such as 1206, yet must not borrow a neighbour's
    // text.
    EXPECT_STREQ(tether_strerror(1201), "unknown error 1201");
    // The minus sign has to survive into the text.
    EXPECT_STREQ(tether_strerror(-499), "unknown error -499");
}

}  // namespace

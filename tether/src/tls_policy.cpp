// The two protocol policies a context follows, set on its engine context.
//
// TETHER_TLS_POLICY_SPEC is what this device's peers rely on byte for byte:
// a TLS 1.2 client offering two static-RSA CBC suites (downgrade accepted)
// and a TLS 1.2-only server with one suite, its ClientHello inspected before
// the engine sees it (tls_hello.cpp). TETHER_TLS_POLICY_MODERN is TLS 1.3 and
// TLS 1.2 with ECDHE over X25519 or P-256 and AEAD suites only, nothing
// below TLS 1.2; its server takes its own order of suites.
//
// The engine is built with what both need (cmake/wolfssl-options.txt), and
// the default policy takes back per context what the modern features
// would add to its hellos. Three of the settings involved have no call in
// this engine build outside its compatibility layer: the highest version and
// downgrade flag of the context's method (a method of TLS 1.3 would put
// supported_versions and key_share in the ClientHello, and make the client
// refuse a TLS 1.2 server's downgrade marker), the extended master secret
// switch (on again for the modern client), and the signature_algorithms
// list. They are set on the engine's own records here, the one file that
// includes the engine's internal header; the version check below makes an
// engine update revisit them.
#include <string.h>

#include "tls_internal.h"

// The engine's internal PEM routine has the name of this library's export.
#define PemToDer wolfssl_PemToDer
#include <wolfssl/internal.h>
#undef PemToDer

static_assert(LIBWOLFSSL_VERSION_HEX == 0x05005004,
              "tls_policy.cpp sets fields of this engine version's records");

namespace {

// The default policy's suites, in the order the client offers them.
constexpr char kDefaultClientSuites[] = "AES256-SHA256:AES128-SHA";
constexpr char kDefaultServerSuites[] = "AES256-SHA256";
// The modern suites in the server's order of preference (the client offers
// the same): TLS 1.3 first, then ECDHE with ECDSA or RSA certificates.
constexpr char kModernSuites[] =
    "TLS13-AES128-GCM-SHA256:TLS13-AES256-GCM-SHA384:TLS13-CHACHA20-POLY1305-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
int kModernGroups[] = {WOLFSSL_ECC_X25519, WOLFSSL_ECC_SECP256R1};

// signature_algorithms of the default client: SHA-256/RSA, SHA-1/RSA.
constexpr byte kDefaultSigAlgs[] = {sha256_mac, rsa_sa_algo, sha_mac, rsa_sa_algo};

void set_method(WOLFSSL_CTX *e, byte minor, byte downgrade) {
    e->method->version.major = SSLv3_MAJOR;
    e->method->version.minor = minor;
    e->method->downgrade = downgrade;
}

bool ok(int ret) { return ret == WOLFSSL_SUCCESS; }

bool default_client(WOLFSSL_CTX *e) {
    set_method(e, TLSv1_2_MINOR, 1);
    if (!ok(wolfSSL_CTX_set_cipher_list(e, kDefaultClientSuites)) ||
        !ok(wolfSSL_CTX_DisableExtendedMasterSecret(e)) || !ok(wolfSSL_CTX_AllowEncryptThenMac(e, 0)) ||
        !ok(wolfSSL_CTX_SetMinVersion(e, WOLFSSL_TLSV1)) || !e->suites)
        return false;
    memcpy(e->suites->hashSigAlgo, kDefaultSigAlgs, sizeof kDefaultSigAlgs);
    e->suites->hashSigAlgoSz = sizeof kDefaultSigAlgs;
    return true;
}

bool default_server(WOLFSSL_CTX *e) {
    set_method(e, TLSv1_2_MINOR, 0);
    return ok(wolfSSL_CTX_set_cipher_list(e, kDefaultServerSuites));
}

bool modern(WOLFSSL_CTX *e) {
    set_method(e, TLSv1_3_MINOR, 1);
    e->haveEMS = 1;
    return ok(wolfSSL_CTX_set_cipher_list(e, kModernSuites)) &&
           ok(wolfSSL_CTX_SetMinVersion(e, WOLFSSL_TLSV1_2)) &&
           ok(wolfSSL_CTX_set_groups(e, kModernGroups,
                                     static_cast<int>(sizeof kModernGroups / sizeof kModernGroups[0])));
}

}  // namespace

namespace tether {

bool apply_protocol_policy(SSLCtx *c, int policy) {
    bool client = c->method->side == kSideClient;
    if (policy == TETHER_TLS_POLICY_MODERN)
        return modern(c->engine);
    return client ? default_client(c->engine) : default_server(c->engine);
}

}  // namespace tether

// Fuzzes what a TLS peer sends after the first hello, on both sides,
// through memory I/O. The first input byte picks the side under test:
//   even: a server session reads the input as the client's byte stream
//         (hello, key exchange, the switch to encrypted records, finished,
//         application records);
//   odd:  a client session, verifying against the fixture CA and checking
//         the name camera.test, reads the input as the server's flights
//         (ServerHello, certificate chain, hello done, and what follows).
// The seeds are recorded streams of real handshakes between the two, so
// mutations start deep in the handshake. The fixture certificates in
// fuzz_certs/ are test material only.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tls_support.h"

#ifndef TLS_FUZZ_CERTS
#error "TLS_FUZZ_CERTS names the fixture directory"
#endif

namespace {

using tls_test::MemPipe;

const std::string kDir = TLS_FUZZ_CERTS;
constexpr int kMaxSteps = 32;

struct Contexts {
    SSLCtx *server = nullptr, *client = nullptr;
};

Contexts &contexts() {
    static Contexts c = [] {
        // The library reports each refusal on stdout.
        if (!freopen("/dev/null", "w", stdout))
            abort();
        SSLInit();
        Contexts k;
        k.server = tls_test::server_ctx(kDir + "/server.pem", kDir + "/server.key");
        k.client = tls_test::client_ctx(kDir + "/ca.pem");
        if (!k.server || !k.client)
            abort();
        tls_test::use_memory_io(k.server);
        tls_test::use_memory_io(k.client);
        return k;
    }();
    return c;
}

// Drives one session over the peer's bytes until it fails, finishes and
// reads what is left, or stops making progress.
void drive(SSLSession *s, bool client, MemPipe *in) {
    for (int i = 0; i < kMaxSteps; ++i) {
        int r = client ? SSLConnect(s) : SSLAccept(s);
        if (r == 1)
            break;
        if (SSLGetError(s, r) != SSL_ERROR_WANT_READ_CODE || in->bytes.empty())
            return;
    }
    char buf[512];
    for (int i = 0; i < kMaxSteps && SSLRead(s, buf, sizeof buf) > 0; ++i) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    Contexts &c = contexts();
    bool client = data[0] & 1;
    MemPipe in, out;
    in.bytes.assign(data + 1, data + size);
    SSLSession *s = SSLNew(client ? c.client : c.server);
    if (!s)
        return 0;
    CyaSSL_SetIOReadCtx(s, &in);
    CyaSSL_SetIOWriteCtx(s, &out);
    if (client)
        SSLCheckDomainName(s, "camera.test");
    drive(s, client, &in);
    SSLFree(s);
    return 0;
}

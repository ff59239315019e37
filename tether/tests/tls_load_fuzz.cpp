// Fuzzes certificate and key loading and the PEM/DER conversions with
// arbitrary bytes, as a file on the device or a provisioning tool would
// hand them over. The first byte picks the loader and the format; the rest
// is the buffer. Properties checked:
//  - PemToDer and DerToPem never report more than the output holds;
//  - DER that DerToPem accepts converts back to the same DER;
//  - a context stays usable (a session can be made) whatever was loaded;
//  - the CA file loader takes the same bytes from a file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "tether.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "tether_tls_load_fuzz: %s\n", what);
        abort();
    }
}

constexpr int kTypes[] = {SSL_PEM_CERT, SSL_PEM_RSA_KEY};

void conversions(const uint8_t *d, int n, int type) {
    std::vector<unsigned char> der(size_t(n) + 16), pem(size_t(n) * 2 + 256);
    int r = PemToDer(d, n, der.data(), int(der.size()), type);
    check(r <= int(der.size()), "PemToDer wrote past its output");
    r = DerToPem(d, n, pem.data(), int(pem.size()), type);
    check(r <= int(pem.size()), "DerToPem wrote past its output");
    if (r > 0) {
        std::vector<unsigned char> back(size_t(n) + 16);
        int b = PemToDer(pem.data(), r, back.data(), int(back.size()), type);
        check(b == n && memcmp(back.data(), d, size_t(n)) == 0, "DER did not survive PEM and back");
    }
}

void loaders(const uint8_t *d, int n, int which, int format) {
    SSLCtx *ctx = SSLCtxNew(which == 2 ? SSLClientMethod() : SSLv23ServerMethod());
    if (!ctx)
        return;
    switch (which) {
    case 0: SSLCtxUseCertificateBuffer(ctx, d, n, format); break;
    case 1: SSLCtxUsePrivateKeyBuffer(ctx, d, n, format); break;
    default: SSLCtxLoadVerifyBuffer(ctx, d, n, format); break;
    }
    SSLSession *s = SSLNew(ctx);
    check(s != nullptr, "context unusable after a load");
    SSLFree(s);
    SSLCtxFree(ctx);
}

// The client session set-up reads its CA file with the same bytes.
void ca_file(const uint8_t *d, size_t n) {
    static char path[] = "/tmp/tether_load_fuzz_XXXXXX";
    static int fd = [] {
        int f = mkstemp(path);
        if (f >= 0)
            atexit([] { unlink(path); });  // the run's end removes it
        return f;
    }();
    check(fd >= 0, "temporary file");
    check(ftruncate(fd, 0) == 0 && pwrite(fd, d, n, 0) == ssize_t(n), "temporary write");
    SSLCtxFree(sslClientCtxInit(path, 1, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int init = [] {
        // The library reports each refusal on stdout.
        if (!freopen("/dev/null", "w", stdout))
            abort();
        return SSLInit();
    }();
    (void)init;
    if (size < 1 || size > 16384)
        return 0;
    uint8_t sel = data[0];
    const uint8_t *d = data + 1;
    int n = int(size - 1);
    conversions(d, n, kTypes[sel & 1]);
    loaders(d, n, (sel >> 1) % 3, (sel & 0x40) ? SSL_FORMAT_DER : SSL_FORMAT_PEM);
    if (sel & 0x80)
        ca_file(d, size_t(n));
    return 0;
}

// Ready-made TLS sessions on sockets the caller holds: a server session from
// a key file and a certificate file, a client session from an optional CA
// file, and the bounded-retry data functions.
//
// Each session gets a context of its own and is its only holder: freeing the
// session through freeSrvSSL / sslClientFree releases the context too.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_wait.h"
#include "tls_internal.h"

namespace {

constexpr useconds_t kRetryPauseUs = 1000;
constexpr int kRetryPauseMs = 1;

enum class FileRead { kOk, kUnreadable, kTooLarge };

// Reads a whole PEM file into a zeroed buffer of `size` bytes with one read.
// The text must fit together with its terminating NUL; a longer file is
// refused, and nothing is ever read past the buffer.
FileRead read_pem_file(const char *path, char *buf, size_t size, int *fd) {
    *fd = open(path, O_RDONLY | O_CLOEXEC);
    if (*fd < 0)
        return FileRead::kUnreadable;
    ssize_t n = read(*fd, buf, size);
    if (n <= 0)
        return FileRead::kUnreadable;
    return static_cast<size_t>(n) < size ? FileRead::kOk : FileRead::kTooLarge;
}

// Why a server's files gave no context, for the caller that reports it.
void report_file(const char *who, const char *what, const char *path, FileRead r, size_t size) {
    if (!who || r == FileRead::kOk)
        return;
    struct stat st;
    if (r == FileRead::kUnreadable)
        basalt_log(BASALT_LOG_ERR, "%s(): cannot read %s file %s\n", who, what, path);
    else
        basalt_log(BASALT_LOG_ERR,
                   "%s(): %s file %s (%lld bytes) is too large for the %u-byte %s buffer (%u "
                   "bytes at most)\n",
                   who, what, path, stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1LL,
                   static_cast<unsigned>(size), what, static_cast<unsigned>(size - 1));
}

bool read_server_files(const char *key_file, const char *cert_file, char *key, char *cert,
                       const char *who) {
    int key_fd = -1, cert_fd = -1;
    FileRead k = read_pem_file(key_file, key, SSL_SERVER_KEY_BUF_SIZE, &key_fd);
    FileRead c = k == FileRead::kOk
                     ? read_pem_file(cert_file, cert, SSL_SERVER_CERT_BUF_SIZE, &cert_fd)
                     : FileRead::kOk;
    if (key_fd >= 0)
        close(key_fd);
    if (cert_fd >= 0)
        close(cert_fd);
    report_file(who, "key", key_file, k, SSL_SERVER_KEY_BUF_SIZE);
    report_file(who, "certificate", cert_file, c, SSL_SERVER_CERT_BUF_SIZE);
    return k == FileRead::kOk && c == FileRead::kOk;
}

// Loads the text less its last byte (normally the final newline), so that a
// file must end with one after its footer line.
bool load_server_files(SSLCtx *ctx, const char *key, const char *cert, const char *who,
                       const char *key_file, const char *cert_file) {
    size_t cert_len = strlen(cert), key_len = strlen(key);
    const unsigned char *k = reinterpret_cast<const unsigned char *>(key);
    int cert_ret = cert_len > 1 ? SSLCtxUseCertificateBuffer(
                                      ctx, reinterpret_cast<const unsigned char *>(cert),
                                      static_cast<long>(cert_len - 1), SSL_FORMAT_PEM)
                                : SSL_ERR_BAD_FILE;
    int key_ret = cert_ret == 1 && key_len > 1
                      ? SSLCtxUsePrivateKeyBuffer(ctx, k, static_cast<long>(key_len - 1),
                                                  SSL_FORMAT_PEM)
                      : SSL_ERR_BAD_FILE;
    // With ECC in the engine a key it cannot parse as RSA is stored
    // unchecked (only the first handshake would fail): the key must be the
    // certificate's.
    if (key_ret == 1 && wolfSSL_CTX_check_private_key(ctx->engine) != 1)
        key_ret = SSL_ERR_BAD_FILE;
    if (key_ret == 1) {
        // The engine takes ECDSA keys for the modern policy, but the default
        // policy's suites all need RSA: say so while the server can still
        // be switched.
        if (who && tether::key_kind(k, static_cast<long>(key_len)) == tether::KeyKind::kOther)
            basalt_log(BASALT_LOG_WARNING,
                       "%s(): key in %s is not an RSA key: the default TLS policy needs an RSA "
                       "key and certificate; this one serves only TETHER_TLS_POLICY_MODERN "
                       "(tls_server_set_tls_policy)\n",
                       who, key_file);
        return true;
    }
    if (!who)
        return false;
    // The suites the server offers all need an RSA key: any other kind is
    // the likeliest reason, whichever of the two files failed.
    if (tether::key_kind(k, static_cast<long>(key_len)) == tether::KeyKind::kOther)
        basalt_log(BASALT_LOG_ERR,
                   "%s(): key in %s is not an RSA key; the server needs an RSA key and "
                   "certificate\n",
                   who, key_file);
    else if (cert_ret != 1)
        basalt_log(BASALT_LOG_ERR, "%s(): cannot load the certificate in %s (%d)\n", who,
                   cert_file, cert_ret);
    else
        basalt_log(BASALT_LOG_ERR, "%s(): cannot load the key in %s for the certificate in %s (%d)\n",
                   who, key_file, cert_file, key_ret);
    return false;
}

// The whole CA file, zero-padded by one byte; null when it cannot be read.
unsigned char *read_ca_file(const char *path, long *size) {
    FILE *f = fopen(path, "rbe");
    if (!f)
        return nullptr;
    unsigned char *buf = nullptr;
    if (fseek(f, 0, SEEK_END) == 0) {
        long n = ftell(f);
        rewind(f);
        if (n >= 0 && (buf = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(n) + 1))))
            *size = static_cast<long>(fread(buf, 1, static_cast<size_t>(n), f));
    }
    fclose(f);
    return buf;
}

}  // namespace

extern "C" {

TETHER_API int serverSslCnt = 0;

}  // extern "C"

SSLCtx *tether::server_ctx_from_files(const char *key_file, const char *cert_file,
                                      const char *who) {
    if (!key_file || !cert_file)
        return nullptr;
    SSLCtx *ctx = SSLCtxNew(SSLv23ServerMethod());
    if (!ctx)
        return nullptr;
    char *key = static_cast<char *>(calloc(1, SSL_SERVER_KEY_BUF_SIZE));
    char *cert = static_cast<char *>(calloc(1, SSL_SERVER_CERT_BUF_SIZE));
    bool ok = key && cert && read_server_files(key_file, cert_file, key, cert, who) &&
              load_server_files(ctx, key, cert, who, key_file, cert_file);
    free(key);
    free(cert);
    if (!ok) {
        SSLCtxFree(ctx);
        return nullptr;
    }
    // Servers set sessions up on any thread: the count rises atomically,
    // still without a lock.
    __atomic_fetch_add(&serverSslCnt, 1, __ATOMIC_RELAXED);
    return ctx;
}

extern "C" {

TETHER_API SSLCtx *sslCtxInit(const char *key_file, const char *cert_file) {
    return tether::server_ctx_from_files(key_file, cert_file, nullptr);
}

TETHER_API SSLSession *setSSLAccept(int sock, const char *key_file, const char *cert_file) {
    SSLCtx *ctx = sslCtxInit(key_file, cert_file);
    if (!ctx)
        return nullptr;
    SSLSession *ssl = SSLNew(ctx);
    if (!ssl) {
        SSLCtxFree(ctx);
        return nullptr;
    }
    SSLSetFd(ssl, sock);
    SSLSetUsingNonblock(ssl, 1);
    SSLAccept(ssl);
    return ssl;
}

TETHER_API void freeSrvSSL(SSLSession *ssl) {
    if (!ssl)
        return;
    SSLCtx *ctx = ssl->ctx;
    SSLFree(ssl);
    SSLCtxFree(ctx);
}

TETHER_API SSLCtx *sslClientCtxInit(const char *ca_file, int verify, int skip_date) {
    unsigned char *ca = nullptr;
    long ca_len = 0;
    if (ca_file && !(ca = read_ca_file(ca_file, &ca_len)))
        return nullptr;
    SSLCtx *ctx = SSLCtxNew(SSLClientMethod());
    if (ctx) {
        SSLCtxSetVerify(ctx, verify ? SSL_VERIFY_PEER_MODE : SSL_VERIFY_NONE_MODE, nullptr);
        // Before any CA is loaded, so that it applies to them.
        if (skip_date)
            SSLSkipCertDateCheck(ctx);
        if (ca && SSLCtxLoadVerifyBuffer(ctx, ca, ca_len, SSL_FORMAT_PEM) != 1) {
            SSLCtxFree(ctx);
            ctx = nullptr;
        }
    }
    free(ca);
    return ctx;
}

TETHER_API SSLSession *sslClientInit(SSLCtx *ctx, int sock) {
    if (sock < 0 || !ctx)
        return nullptr;
    SSLSession *ssl = SSLNew(ctx);
    if (!ssl)
        return nullptr;
    SSLSetFd(ssl, sock);
    SSLSetUsingNonblock(ssl, 1);
    return ssl;
}

TETHER_API int sslRecvData(SSLSession *ssl, void *buf, int size, int attempts) {
    if (!ssl || !buf || size <= 0 || attempts <= 0)
        return -1;
    int ret = 0;
    for (int i = 0; i < attempts; ++i) {
        ret = SSLRead(ssl, buf, size);
        if (ret > 0)
            return ret;
        // Nothing decrypted is left once SSLRead came back empty: the next
        // record can only come from the socket.
        tether_io::wait_readable(SSLGetFd(ssl), kRetryPauseMs);
    }
    return ret;
}

TETHER_API int sslSendData(SSLSession *ssl, const void *data, int len, int attempts) {
    if (!ssl || !data || len <= 0 || attempts < 0)
        return -1;
    // At least one attempt; the pause only ever comes between two.
    for (int i = 1;; ++i) {
        int ret = SSLWrite(ssl, data, len);
        if (ret < 0 || ret == len || i >= attempts)
            return ret;
        usleep(kRetryPauseUs);
    }
}

TETHER_API void sslClientFree(SSLSession *ssl) {
    if (!ssl)
        return;
    // The wrapper's own reference; the session's goes with SSLFree.
    SSLCtxFree(ssl->ctx);
    SSLShutdown(ssl);
    SSLFree(ssl);
}

TETHER_API int sslClientClose(SSLSession *ssl) {
    if (!ssl)
        return 0;
    int fd = SSLGetFd(ssl);
    sslClientFree(ssl);
    return close(fd);
}

TETHER_API int sslGetsocket(const SSLSession *ssl) { return ssl ? SSLGetFd(ssl) : -1; }

TETHER_API int sslRandBytes(unsigned char *buf, int num) { return CyaSSL_RAND_bytes(buf, num); }

}  // extern "C"

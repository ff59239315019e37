// Certificates, keys and trusted CAs from memory buffers, the trusted-CA
// store record, and the PEM/DER conversions.
#include <stdlib.h>
#include <string.h>

#include "tls_internal.h"

#include <wolfssl/wolfcrypt/asn_public.h>

namespace {

constexpr char kCertBegin[] = "-----BEGIN CERTIFICATE-----";
constexpr char kCertEnd[] = "-----END CERTIFICATE-----";

// A load failure in the numbering of the load functions: the few distinct
// causes they report, and "does not decode" for every decoding problem.
int load_failure(int e) {
    switch (e) {
    case MEMORY_E:
    case MEMORY_ERROR: return SSL_ERR_MEMORY;
    case WOLFSSL_BAD_FILETYPE: return SSL_ERR_BAD_FILETYPE;
    case ASN_NO_PEM_HEADER: return SSL_ERR_NO_PEM_HEADER;
    case BAD_MUTEX_E: return SSL_ERR_BAD_MUTEX;
    case ASN_AFTER_DATE_E:
    case ASN_BEFORE_DATE_E: return e;
    default: return SSL_ERR_BAD_FILE;
    }
}

int engine_format(int format) {
    switch (format) {
    case SSL_FORMAT_PEM: return WOLFSSL_FILETYPE_PEM;
    case SSL_FORMAT_DER:
    case SSL_FORMAT_RAW: return WOLFSSL_FILETYPE_ASN1;
    default: return -1;
    }
}

const unsigned char *find(const unsigned char *p, const unsigned char *end, const char *what) {
    size_t n = strlen(what);
    for (; static_cast<size_t>(end - p) >= n; ++p)
        if (memcmp(p, what, n) == 0)
            return p;
    return nullptr;
}

int load_ca(SSLCtx *ctx, const unsigned char *buf, long sz, int format) {
    word32 flags = ctx->skip_date ? WOLFSSL_LOAD_FLAG_DATE_ERR_OKAY : WOLFSSL_LOAD_VERIFY_DEFAULT_FLAGS;
    int ret = wolfSSL_CTX_load_verify_buffer_ex(ctx->engine, buf, sz, format, 0, flags);
    return ret == WOLFSSL_SUCCESS ? 1 : load_failure(ret);
}

// Each CERTIFICATE block in turn: 1 when one was added, -272 when there are
// none, else the first failure.
int load_ca_blocks(SSLCtx *ctx, const unsigned char *buf, long sz, int *added) {
    const unsigned char *p = buf, *end = buf + sz;
    int first_failure = 0;
    bool any = false;
    while (const unsigned char *begin = find(p, end, kCertBegin)) {
        const unsigned char *stop = find(begin, end, kCertEnd);
        if (!stop) {
            if (!first_failure)
                first_failure = SSL_ERR_BAD_FILE;
            break;
        }
        stop += strlen(kCertEnd);
        any = true;
        int ret = load_ca(ctx, begin, stop - begin, WOLFSSL_FILETYPE_PEM);
        if (ret == 1)
            ++*added;
        else if (!first_failure)
            first_failure = ret;
        p = stop;
    }
    if (*added > 0)
        return 1;
    return any || first_failure ? first_failure : SSL_ERR_NO_PEM_HEADER;
}

// The context's own certificate or key through the engine's loader; *loaded
// records success.
int use_own_buffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format,
                   int (*loader)(WOLFSSL_CTX *, const unsigned char *, long, int), int *loaded) {
    int f = engine_format(format);
    if (f < 0)
        return SSL_ERR_BAD_FILETYPE;
    if (!ctx || !buf || sz <= 0)
        return SSL_ERR_BAD_FILE;
    int ret = loader(ctx->engine, buf, sz, f);
    if (ret != WOLFSSL_SUCCESS)
        return load_failure(ret);
    *loaded = 1;
    return 1;
}

// rsaEncryption (1.2.840.113549.1.1.1) as DER: the algorithm of an RSA key
// in a PKCS#8 PrivateKeyInfo.
constexpr unsigned char kRsaOid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
// The algorithm identifier sits within the first bytes of PrivateKeyInfo.
constexpr long kPkcs8AlgorithmWithin = 32;

bool has(const unsigned char *p, long sz, const char *what) {
    return find(p, p + sz, what) != nullptr;
}

}  // namespace

tether::KeyKind tether::key_kind(const unsigned char *pem, long sz) {
    if (!pem || sz <= 0)
        return KeyKind::kUnknown;
    if (has(pem, sz, "-----BEGIN RSA PRIVATE KEY-----"))
        return KeyKind::kRsa;
    if (has(pem, sz, "-----BEGIN EC PRIVATE KEY-----") ||
        has(pem, sz, "-----BEGIN DSA PRIVATE KEY-----") ||
        has(pem, sz, "-----BEGIN OPENSSH PRIVATE KEY-----"))
        return KeyKind::kOther;
    if (!has(pem, sz, "-----BEGIN PRIVATE KEY-----"))
        return KeyKind::kUnknown;
    unsigned char der[SSL_SERVER_KEY_BUF_SIZE];
    int n = wc_KeyPemToDer(pem, static_cast<int>(sz), der, sizeof der, nullptr);
    if (n <= 0)
        return KeyKind::kUnknown;
    long within = n < kPkcs8AlgorithmWithin ? n : kPkcs8AlgorithmWithin;
    bool rsa = false;
    for (long i = 0; !rsa && i + static_cast<long>(sizeof kRsaOid) <= within; ++i)
        rsa = memcmp(der + i, kRsaOid, sizeof kRsaOid) == 0;
    return rsa ? KeyKind::kRsa : KeyKind::kOther;
}

extern "C" {

TETHER_API SSLCertManager *SSLCertManagerNew(void) {
    SSLCertManager *cm = static_cast<SSLCertManager *>(calloc(1, sizeof(SSLCertManager)));
    if (cm && pthread_mutex_init(&cm->lock, nullptr) != 0) {
        free(cm);
        return nullptr;
    }
    return cm;
}

TETHER_API void SSLCertManagerFree(SSLCertManager *cm) {
    if (!cm)
        return;
    pthread_mutex_destroy(&cm->lock);
    free(cm);
}

TETHER_API int SSLCtxUseCertificateBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format) {
    return use_own_buffer(ctx, buf, sz, format, wolfSSL_CTX_use_certificate_buffer,
                          ctx ? &ctx->have_cert : nullptr);
}

TETHER_API int SSLCtxUsePrivateKeyBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format) {
    return use_own_buffer(ctx, buf, sz, format, wolfSSL_CTX_use_PrivateKey_buffer,
                          ctx ? &ctx->have_key : nullptr);
}

TETHER_API int SSLCtxLoadVerifyBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format) {
    int f = engine_format(format);
    if (f < 0)
        return SSL_ERR_BAD_FILETYPE;
    if (!ctx || !buf || sz <= 0)
        return f == WOLFSSL_FILETYPE_PEM ? SSL_ERR_NO_PEM_HEADER : SSL_ERR_BAD_FILE;
    if (!tether::lock(&ctx->cm->lock))
        return SSL_ERR_BAD_MUTEX;
    int added = 0, ret;
    if (f == WOLFSSL_FILETYPE_PEM) {
        ret = load_ca_blocks(ctx, buf, sz, &added);
    } else {
        ret = load_ca(ctx, buf, sz, f);
        added = ret == 1;
    }
    ctx->cm->ca_count += added;
    tether::unlock(&ctx->cm->lock);
    return ret;
}

TETHER_API int PemToDer(const unsigned char *pem, int pemSz, unsigned char *out, int outSz, int type) {
    if (!pem || pemSz <= 0 || !out || outSz <= 0 || (type != SSL_PEM_CERT && type != SSL_PEM_RSA_KEY))
        return SSL_ERR_BAD_FUNC_ARG;
    int ret = type == SSL_PEM_CERT
                  ? wc_CertPemToDer(pem, pemSz, out, outSz, CERT_TYPE)
                  : wc_KeyPemToDer(pem, pemSz, out, outSz, nullptr);
    if (ret > 0)
        return ret;
    switch (ret) {
    case ASN_NO_PEM_HEADER: return SSL_ERR_NO_PEM_HEADER;
    case BAD_FUNC_ARG:
    case BUFFER_E: return SSL_ERR_BAD_FUNC_ARG;
    case MEMORY_E: return SSL_ERR_MEMORY;
    default: return SSL_ERR_BAD_FILE;
    }
}

TETHER_API int DerToPem(const unsigned char *der, int derSz, unsigned char *out, int outSz, int type) {
    if (!der || derSz <= 0 || !out || outSz <= 0 || (type != SSL_PEM_CERT && type != SSL_PEM_RSA_KEY))
        return SSL_ERR_BAD_FUNC_ARG;
    int ret = wc_DerToPem(der, static_cast<word32>(derSz), out, static_cast<word32>(outSz),
                          type == SSL_PEM_CERT ? CERT_TYPE : PRIVATEKEY_TYPE);
    return ret > 0 ? ret : SSL_ERR_BAD_FUNC_ARG;
}

}  // extern "C"

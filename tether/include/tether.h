/*
 * libtether: TLS over wolfSSL behind an interface of its own, ready-made TLS
 * server and client sessions, and asynchronous TCP/TLS connections on the
 * libbasalt event loop.
 *
 * Plain C: compiles as C99 and as C++. TLS results are 1 on success and -1
 * (or a negative engine code) on failure; the engine code of a failed step
 * stays in the session (SSLGetError, SSLGetLastError).
 */
#ifndef TETHER_H
#define TETHER_H

#include <stddef.h>
#include <stdint.h>

#include "basalt.h"
#include "tether_version.h"

#if defined(TETHER_BUILD)
#define TETHER_API __attribute__((visibility("default")))
#else
#define TETHER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the library the program runs with ("1.2.3"); compare with
 * TETHER_VERSION_STRING, the version it was compiled against. */
TETHER_API const char *tether_version(void);

/* ------------------------------------------------------------ TLS facade */
/*
 * Handles are opaque. A method belongs to the context made from it; a
 * context is reference-counted (one for its creator, one per session) and
 * dies with its last reference; a session is used by one thread at a time.
 */
typedef struct SSLMethod SSLMethod;
typedef struct SSLCtx SSLCtx;
typedef struct SSLSession SSLSession;
typedef struct SSLCertManager SSLCertManager;

/* Engine error codes that cross this interface. */
#define SSL_ERR_BAD_FILE          (-4)   /* buffer cannot be decoded, or PEM block malformed */
#define SSL_ERR_BAD_FILETYPE      (-5)   /* unsupported buffer format */
#define SSL_ERR_MEMORY            (-203) /* out of memory */
#define SSL_ERR_NO_PRIVATE_KEY    (-217) /* server without own certificate or private key */
#define SSL_ERR_DOMAIN_MISMATCH   (-222) /* peer certificate does not name the expected server */
#define SSL_ERR_WANT_READ         (-223) /* needs more input, call again */
#define SSL_ERR_VERSION           (-226) /* protocol version refused */
#define SSL_ERR_WANT_WRITE        (-227) /* socket cannot take more output, call again */
#define SSL_ERR_BUFFER            (-228) /* malformed message */
#define SSL_ERR_ZERO_RETURN       (-243) /* the peer sent close_notify */
#define SSL_ERR_BAD_MUTEX         (-256) /* a lock could not be created or taken */
#define SSL_ERR_NO_PEM_HEADER     (-272) /* no PEM block of the expected type */
#define SSL_ERR_UNSUPPORTED_SUITE (-290) /* cipher suite not supported */
#define SSL_ERR_MATCH_SUITE       (-291) /* no acceptable cipher suite offered */
#define SSL_ERR_BAD_FUNC_ARG      (-173) /* bad argument (PEM/DER conversions) */

/* SSLGetError results. */
#define SSL_ERROR_NONE_CODE       0
#define SSL_ERROR_WANT_READ_CODE  2
#define SSL_ERROR_WANT_WRITE_CODE 3
#define SSL_ERROR_CLOSED_CODE     5  /* stored by SSLShutdown */
#define SSL_ERROR_ZERO_RET_CODE   6

/* Buffer formats. */
#define SSL_FORMAT_PEM      1
#define SSL_FORMAT_DER      2
#define SSL_FORMAT_RAW      3

/* SSLCtxSetVerify modes (2 may be combined with 1). */
#define SSL_VERIFY_NONE_MODE            0
#define SSL_VERIFY_PEER_MODE            1
#define SSL_VERIFY_FAIL_NO_PEER_CERT    2

/* DerToPem / PemToDer types. */
#define SSL_PEM_CERT     0
#define SSL_PEM_RSA_KEY  1

/* Largest count one SSLRead returns. */
#define SSL_READ_MAX 16384

/* Default I/O callback results. */
#define SSL_CBIO_ERR_GENERAL    (-1)
#define SSL_CBIO_ERR_WANT_READ  (-2)
#define SSL_CBIO_ERR_WANT_WRITE (-2)
#define SSL_CBIO_ERR_CONN_RST   (-3)
#define SSL_CBIO_ERR_ISR        (-4)
#define SSL_CBIO_ERR_CONN_CLOSE (-5)
#define SSL_CBIO_ERR_TIMEOUT    (-6)

typedef int (*SSLRecvCallback)(SSLSession *ssl, char *buf, int sz, void *ctx);
typedef int (*SSLSendCallback)(SSLSession *ssl, char *buf, int sz, void *ctx);
/* preverify is 1 when the engine accepted the certificate; store is the
 * engine's certificate store context. Return non-zero to accept. */
typedef int (*SSLVerifyCallback)(int preverify, void *store);

TETHER_API int SSLInit(void);
TETHER_API SSLMethod *SSLClientMethod(void);
TETHER_API SSLMethod *SSLv23ServerMethod(void);
TETHER_API SSLCtx *SSLCtxNew(SSLMethod *method);
TETHER_API void SSLCtxFree(SSLCtx *ctx);
TETHER_API SSLSession *SSLNew(SSLCtx *ctx);
TETHER_API void SSLFree(SSLSession *ssl);
TETHER_API int SSLSetFd(SSLSession *ssl, int fd);
TETHER_API int SSLGetFd(const SSLSession *ssl);
TETHER_API void SSLSetUsingNonblock(SSLSession *ssl, int nonblock);
TETHER_API int SSLGetUsingNonblock(const SSLSession *ssl);
TETHER_API int SSLDtls(const SSLSession *ssl);
TETHER_API int SSLGetError(const SSLSession *ssl, int ret);
/* The last engine code of the session, unmapped (0 when none). */
TETHER_API int SSLGetLastError(const SSLSession *ssl);
TETHER_API int SSLWrite(SSLSession *ssl, const void *data, int sz);
TETHER_API int SSLRead(SSLSession *ssl, void *buf, int sz);
TETHER_API int SSLPending(const SSLSession *ssl);
TETHER_API int SSLShutdown(SSLSession *ssl);
TETHER_API int SSLConnect(SSLSession *ssl);
TETHER_API int SSLAccept(SSLSession *ssl);
TETHER_API int SSLNegotiate(SSLSession *ssl);
TETHER_API SSLCtx *SSLCtxSetVerify(SSLCtx *ctx, int mode, SSLVerifyCallback cb);
TETHER_API SSLCtx *SSLSkipCertDateCheck(SSLCtx *ctx);
TETHER_API int SSLCheckDomainName(SSLSession *ssl, const char *name);
TETHER_API int SSLCtxUseCertificateBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format);
TETHER_API int SSLCtxUsePrivateKeyBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format);
TETHER_API int SSLCtxLoadVerifyBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format);
TETHER_API SSLCertManager *SSLCertManagerNew(void);
TETHER_API void SSLCertManagerFree(SSLCertManager *cm);
TETHER_API void CyaSSL_SetIORecv(SSLCtx *ctx, SSLRecvCallback cb);
TETHER_API void CyaSSL_SetIOSend(SSLCtx *ctx, SSLSendCallback cb);
TETHER_API void CyaSSL_SetIOReadCtx(SSLSession *ssl, void *rctx);
TETHER_API void CyaSSL_SetIOWriteCtx(SSLSession *ssl, void *wctx);
TETHER_API void CyaSSL_SetIOReadFlags(SSLSession *ssl, int flags);
TETHER_API void CyaSSL_SetIOWriteFlags(SSLSession *ssl, int flags);
TETHER_API int EmbedReceive(SSLSession *ssl, char *buf, int sz, void *ctx);
TETHER_API int EmbedSend(SSLSession *ssl, char *buf, int sz, void *ctx);
TETHER_API int CyaSSL_RAND_seed(const void *seed, int len);
TETHER_API int CyaSSL_RAND_bytes(unsigned char *buf, int num);
TETHER_API void CyaSSL_ERR_free_strings(void);
/* PEM text (certificate or RSA private key) to DER: DER length, or -173 for
 * bad arguments or a short output, -272 without a block of the type, -4
 * when the block does not decode. */
TETHER_API int PemToDer(const unsigned char *pem, int pemSz, unsigned char *out, int outSz, int type);
/* DER to PEM with header and footer lines: length written, or -173. */
TETHER_API int DerToPem(const unsigned char *der, int derSz, unsigned char *out, int outSz, int type);

/* ---------------------------------------------------------- TLS sessions */
/*
 * Server sessions from a key file and a certificate file, client sessions
 * from an optional CA file, each on a socket the caller holds, non-blocking.
 * Each session owns a context made for it; freeing the session releases it.
 */
#define SSL_SERVER_KEY_BUF_SIZE  1800
#define SSL_SERVER_CERT_BUF_SIZE 5200

/* Server contexts created and loaded so far; never decremented. */
TETHER_API extern int serverSslCnt;

TETHER_API SSLCtx *sslCtxInit(const char *key_file, const char *cert_file);
TETHER_API SSLSession *setSSLAccept(int sock, const char *key_file, const char *cert_file);
TETHER_API void freeSrvSSL(SSLSession *ssl);
TETHER_API SSLCtx *sslClientCtxInit(const char *ca_file, int verify, int skip_date);
TETHER_API SSLSession *sslClientInit(SSLCtx *ctx, int sock);
TETHER_API int sslRecvData(SSLSession *ssl, void *buf, int size, int attempts);
TETHER_API int sslSendData(SSLSession *ssl, const void *data, int len, int attempts);
TETHER_API void sslClientFree(SSLSession *ssl);
TETHER_API int sslClientClose(SSLSession *ssl);
TETHER_API int sslGetsocket(const SSLSession *ssl);
TETHER_API int sslRandBytes(unsigned char *buf, int num);

/* ------------------------------------------------ TCP connection manager */
/*
 * Outgoing TCP and TLS connections on the libbasalt event loop. Call
 * inet_init(), dns_list_init() (with a server handler) and
 * tcp_connection_list_init() first. Callbacks run on the loop thread and may
 * call anything here, including stopping or freeing their own record.
 * Lock order: the loop lock, then the resolver's, then the manager's, in
 * every thread.
 */
#define TCP_CONNECTION_TEXT_LEN 128

typedef struct tcp_connection tcp_connection;
typedef void (*tcp_connection_cb)(tcp_connection *conn);

struct tcp_connection {
    list_head node;
    char host[TCP_CONNECTION_TEXT_LEN];
    char ca_file[TCP_CONNECTION_TEXT_LEN];
    int32_t use_ssl;
    uint32_t port;
    int32_t sock;
    int32_t sock_watch_id;
    int32_t timer_id;
    int32_t connect_timeout_ms;
    int32_t ssl_timeout_ms;
    SSLSession *ssl;
    int32_t state;
    int32_t close_wait_count;
    int32_t err_code;
    int32_t ssl_err;
    int32_t skip_date_check;
    tcp_connection_cb on_connected;
    tcp_connection_cb on_error;
    tcp_connection_cb on_readable;
    void *user_data;
};

TETHER_API int tcp_connection_list_init(void);
TETHER_API tcp_connection *tcp_connection_new(const char *host, uint32_t port, int use_ssl,
                                              const char *ca_file, tcp_connection_cb on_connected, tcp_connection_cb on_readable, tcp_connection_cb on_error, void *user_data);
TETHER_API int tcp_connection_update_callback(tcp_connection *conn, tcp_connection_cb on_connected, tcp_connection_cb on_readable, tcp_connection_cb on_error, void *user_data);
TETHER_API int tcp_connection_start(tcp_connection *conn);
TETHER_API int tcp_connection_stop(tcp_connection *conn);
TETHER_API int tcp_connection_free(tcp_connection *conn);
TETHER_API int tcp_connection_clear_ssl_data(tcp_connection *conn);
TETHER_API void tcp_connection_ssl_skip_date_check(tcp_connection *conn);
TETHER_API int tcp_send_data(tcp_connection *conn, const void *data, int len);
TETHER_API int tcp_recv_data(tcp_connection *conn, void *buf, int size);
TETHER_API int get_tcp_socket_status(int sock);

#ifdef __cplusplus
}
#endif

#endif /* TETHER_H */

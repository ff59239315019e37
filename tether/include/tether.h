/** \file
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

/** The version of the library the program runs with ("1.2.3"); compare with
 * TETHER_VERSION_STRING, the version it was compiled against. */
TETHER_API const char *tether_version(void);

/**
 * Short English text for an SSL_ERR_ code, an SSLGetError result
 * (SSL_ERROR_*_CODE), a TCP_CONN_ERR_ code or any code basalt_strerror
 * knows (the resolver's codes reach err_code unchanged); other codes give
 * "unknown error <code>". The SSL_CBIO_ERR_ values are what I/O callbacks
 * return to the engine, in a numbering of their own: not described here.
 * Never NULL; as basalt_strerror for lifetime and threads.
 */
TETHER_API const char *tether_strerror(int code);

/* ------------------------------------------------------------ TLS facade */
/**
 * \defgroup tether_tls libtether: TLS facade
 * Handles are opaque. A method belongs to the context made from it; a
 * context is reference-counted (one for its creator, one per session) and
 * dies with its last reference; a session is used by one thread at a time.
 * Different sessions and contexts may be used from different threads at
 * once; each context has a lock of its own for its counts and CA store.
 * @{
 */
/** Client or server side, consumed by SSLCtxNew. */
typedef struct SSLMethod SSLMethod;
/** Settings, own certificate and key, trusted CAs shared by sessions. */
typedef struct SSLCtx SSLCtx;
/** One TLS connection over a socket (or the caller's I/O callbacks). */
typedef struct SSLSession SSLSession;
/** A store of trusted CA certificates; each context has its own. */
typedef struct SSLCertManager SSLCertManager;

/** \name Engine error codes that cross this interface.
 * @{ */
#define SSL_ERR_BAD_FILE          (-4)   /**< buffer cannot be decoded, or PEM block malformed */
#define SSL_ERR_BAD_FILETYPE      (-5)   /**< unsupported buffer format */
#define SSL_ERR_MEMORY            (-203) /**< out of memory */
#define SSL_ERR_NO_PRIVATE_KEY    (-217) /**< server without own certificate or private key */
#define SSL_ERR_DOMAIN_MISMATCH   (-222) /**< peer certificate does not name the expected server */
#define SSL_ERR_WANT_READ         (-223) /**< needs more input, call again */
#define SSL_ERR_VERSION           (-226) /**< protocol version refused */
#define SSL_ERR_WANT_WRITE        (-227) /**< socket cannot take more output, call again */
#define SSL_ERR_BUFFER            (-228) /**< malformed message */
#define SSL_ERR_ZERO_RETURN       (-243) /**< the peer sent close_notify */
#define SSL_ERR_BAD_MUTEX         (-256) /**< a lock could not be created or taken */
#define SSL_ERR_NO_PEM_HEADER     (-272) /**< no PEM block of the expected type */
#define SSL_ERR_UNSUPPORTED_SUITE (-290) /**< cipher suite not supported */
#define SSL_ERR_MATCH_SUITE       (-291) /**< no acceptable cipher suite offered */
#define SSL_ERR_ALERT_FATAL       (-313) /**< the peer refused the handshake with a fatal alert */
#define SSL_ERR_BAD_FUNC_ARG      (-173) /**< bad argument (PEM/DER conversions) */
/** @} */
/** \name Certificate check results passed through from the engine unchanged.
 * @{ */
#define SSL_ERR_CERT_NOT_YET_VALID (-150) /**< a certificate's validity starts later */
#define SSL_ERR_CERT_EXPIRED       (-151) /**< a certificate's validity has ended */
#define SSL_ERR_CERT_NO_SIGNER     (-188) /**< no trusted CA signed the peer's certificate */
/** @} */

/** SSLGetError results (other failures return the engine code itself). @{ */
#define SSL_ERROR_NONE_CODE       0
#define SSL_ERROR_WANT_READ_CODE  2
#define SSL_ERROR_WANT_WRITE_CODE 3
#define SSL_ERROR_CLOSED_CODE     5  /**< stored by SSLShutdown */
#define SSL_ERROR_ZERO_RET_CODE   6
/** @} */

/** Buffer formats. @{ */
#define SSL_FORMAT_PEM      1
#define SSL_FORMAT_DER      2
#define SSL_FORMAT_RAW      3
/** @} */

/** SSLCtxSetVerify modes (2 may be combined with 1). @{ */
#define SSL_VERIFY_NONE_MODE            0
#define SSL_VERIFY_PEER_MODE            1
#define SSL_VERIFY_FAIL_NO_PEER_CERT    2
/** @} */

/** DerToPem / PemToDer types. @{ */
#define SSL_PEM_CERT     0
#define SSL_PEM_RSA_KEY  1
/** @} */

/** Largest count one SSLRead returns. */
#define SSL_READ_MAX 16384

/** Results of I/O callbacks, EmbedReceive and EmbedSend when they move no
 * bytes (their own numbering, apart from the SSL_ERR_ codes). @{ */
#define SSL_CBIO_ERR_GENERAL    (-1)
#define SSL_CBIO_ERR_WANT_READ  (-2)
#define SSL_CBIO_ERR_WANT_WRITE (-2)
#define SSL_CBIO_ERR_CONN_RST   (-3)
#define SSL_CBIO_ERR_ISR        (-4)
#define SSL_CBIO_ERR_CONN_CLOSE (-5)
#define SSL_CBIO_ERR_TIMEOUT    (-6)
/** @} */

/** Engine I/O: move up to sz bytes between buf and the transport named by
 * ctx (the read or write context); return the count, or an SSL_CBIO_ERR_
 * code. Called on the thread using the session, from its read, write or
 * handshake calls. @{ */
typedef int (*SSLRecvCallback)(SSLSession *ssl, char *buf, int sz, void *ctx);
typedef int (*SSLSendCallback)(SSLSession *ssl, char *buf, int sz, void *ctx);
/** @} */
/** preverify is 1 when the engine accepted the certificate; store is the
 * engine's certificate store context. Return non-zero to accept. */
typedef int (*SSLVerifyCallback)(int preverify, void *store);

/** Initialises the engine once per process (counted; later calls only
 * count). 1, or SSL_ERR_BAD_MUTEX. SSLCtxNew calls it when needed. Any
 * thread. */
TETHER_API int SSLInit(void);
/** A client method (TLS 1.0 to 1.2 under the default policy; see
 * tether_set_tls_policy), or null without memory. The method is consumed by
 * SSLCtxNew, also when that fails. */
TETHER_API SSLMethod *SSLClientMethod(void);
/** A server method (TLS 1.2 only under the default policy), or null without
 * memory; as above. */
TETHER_API SSLMethod *SSLv23ServerMethod(void);
/** A context for method with the device's TLS policy applied, holding one
 * reference for the caller; null for a null method, no memory or an engine
 * failure. Clients verify the peer by default, servers nothing. */
TETHER_API SSLCtx *SSLCtxNew(SSLMethod *method);
/** Drops the caller's reference; the context is freed with its last
 * session. Null is ignored. */
TETHER_API void SSLCtxFree(SSLCtx *ctx);
/**
 * The protocol policy of a context. TETHER_TLS_POLICY_SPEC, every context's
 * default, is the device's own: the client offers TLS 1.2 with
 * TLS_RSA_WITH_AES_256_CBC_SHA256 and TLS_RSA_WITH_AES_128_CBC_SHA and
 * follows a server's downgrade; the server takes a TLS 1.2 ClientHello with
 * the first of them only. TETHER_TLS_POLICY_MODERN is for peers set up to
 * today's recommendations: TLS 1.3, and TLS 1.2 with ECDHE (X25519, P-256)
 * and AES-GCM or ChaCha20-Poly1305 suites, RSA or ECDSA certificates; no CBC,
 * no static RSA, nothing below TLS 1.2; its server prefers its own order of
 * suites. Certificate and host name checks are the same under both. Where
 * the two sides share no version or suite the handshake fails
 * (SSL_ERR_ALERT_FATAL when the peer refused, SSL_ERR_VERSION or
 * SSL_ERR_MATCH_SUITE when this side did): nothing falls back.
 * @{ */
#define TETHER_TLS_POLICY_SPEC   0
#define TETHER_TLS_POLICY_MODERN 1
/** @} */
/** Gives ctx the policy (TETHER_TLS_POLICY_) before its first session;
 * certificates, keys and CAs loaded already stay. 0, or -1 for a null ctx,
 * an unknown policy, a context that has had a session, or a setting the
 * engine refused (the policy in force then stays). Takes ctx's lock. */
TETHER_API int tether_set_tls_policy(SSLCtx *ctx, int policy);
/** A session on ctx (which gains a reference), or null. A server session made
 * before ctx has its certificate and key gets its engine object at the first
 * SSLAccept. */
TETHER_API SSLSession *SSLNew(SSLCtx *ctx);
/** Frees the session (no close_notify; see SSLShutdown) and drops its context
 * reference. The socket is not closed. Null is ignored. */
TETHER_API void SSLFree(SSLSession *ssl);
/** Uses socket fd (still the caller's) for both directions through the
 * default callbacks. 1, or -1 for a null session. */
TETHER_API int SSLSetFd(SSLSession *ssl, int fd);
/** The socket given with SSLSetFd; -1 for none or a null session. */
TETHER_API int SSLGetFd(const SSLSession *ssl);
/** Records whether the socket is non-blocking (the caller sets the socket's
 * own mode); SSLGetUsingNonblock returns it (0 for null). @{ */
TETHER_API void SSLSetUsingNonblock(SSLSession *ssl, int nonblock);
TETHER_API int SSLGetUsingNonblock(const SSLSession *ssl);
/** @} */
/** Always 0: every method here is a stream (TLS) method. */
TETHER_API int SSLDtls(const SSLSession *ssl);
/** For a failed call's result ret: SSL_ERROR_NONE_CODE when ret > 0 or ssl
 * is null; SSL_ERROR_WANT_READ_CODE, \_WANT_WRITE_CODE or \_ZERO_RET_CODE;
 * otherwise the session's engine code (an SSL_ERR_ value). */
TETHER_API int SSLGetError(const SSLSession *ssl, int ret);
/** The last engine code the session recorded, unmapped (0 when none). A
 * later success does not clear it: after a completed handshake it may still
 * hold the want-read code of an earlier step. */
TETHER_API int SSLGetLastError(const SSLSession *ssl);
/** Sends sz bytes. The count written, 0 when the socket would block (call
 * again with the same data) or for sz 0, -1 on failure (code in the
 * session) or for bad arguments or a session without engine object. */
TETHER_API int SSLWrite(SSLSession *ssl, const void *data, int sz);
/** Receives up to sz bytes (at most SSL_READ_MAX per call). The count, 0
 * when nothing is there yet or the peer has closed (SSLGetError tells which),
 * -1 on failure or for bad arguments. */
TETHER_API int SSLRead(SSLSession *ssl, void *buf, int sz);
/** Decrypted bytes buffered in the session, readable without the socket. */
TETHER_API int SSLPending(const SSLSession *ssl);
/** Sends close_notify once, unless the peer closed first or there is no
 * engine object, and marks the session closed (SSL_ERROR_CLOSED_CODE).
 * 1, or -1 when sending fails or for null. While an earlier write, step or
 * alert is still partly waiting for the socket (it returned 0 or want
 * write), no alert is put behind it: -1 with SSL_ERR_WANT_WRITE; call again
 * once that output has gone out, or free the session without one. */
TETHER_API int SSLShutdown(SSLSession *ssl);
/** One step of the client (server) handshake: 1 when complete, else -1 with
 * the reason in the session: SSL_ERR_WANT_READ / _WANT_WRITE mean call again
 * when the socket is ready. SSLConnect on a server session, SSLAccept on a
 * client one, or a null session: -1. SSLAccept without certificate and key:
 * -1 with SSL_ERR_NO_PRIVATE_KEY. A ClientHello outside the server policy is
 * refused with an alert and SSL_ERR_VERSION, SSL_ERR_BUFFER or
 * SSL_ERR_MATCH_SUITE. @{ */
TETHER_API int SSLConnect(SSLSession *ssl);
TETHER_API int SSLAccept(SSLSession *ssl);
/** @} */
/** SSLAccept or SSLConnect, by the session's side. */
TETHER_API int SSLNegotiate(SSLSession *ssl);
/** Sets the verify mode (SSL_VERIFY_ values) and an optional callback that
 * may overrule the engine's verdict for each certificate. Applies to
 * sessions made afterwards. ctx, or null for a null ctx. */
TETHER_API SSLCtx *SSLCtxSetVerify(SSLCtx *ctx, int mode, SSLVerifyCallback cb);
/** Certificate dates are no longer checked for ctx: for CAs loaded
 * afterwards and for peers' certificates. ctx, or null for null. */
TETHER_API SSLCtx *SSLSkipCertDateCheck(SSLCtx *ctx);
/** The peer's certificate must name name (the text is copied). 1, or 0 for
 * null arguments or no memory (then SSL_ERR_MEMORY in the session). */
TETHER_API int SSLCheckDomainName(SSLSession *ssl, const char *name);
/** Loads ctx's own certificate (private key) from sz bytes of buf in format
 * (SSL_FORMAT_; the buffer is copied). 1, SSL_ERR_BAD_FILETYPE for an
 * unknown format, SSL_ERR_BAD_FILE for null or empty input or data that
 * does not decode, SSL_ERR_NO_PEM_HEADER, SSL_ERR_MEMORY. @{ */
TETHER_API int SSLCtxUseCertificateBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format);
TETHER_API int SSLCtxUsePrivateKeyBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format);
/** @} */
/** Adds trusted CA certificates from buf (PEM: every CERTIFICATE block; DER:
 * one). 1 when at least one was added; else the first failure: as above,
 * SSL_ERR_BAD_MUTEX, or the certificate codes (SSL_ERR_CERT_EXPIRED,
 * SSL_ERR_CERT_NOT_YET_VALID unless dates are skipped). Takes ctx's CA
 * store lock. */
TETHER_API int SSLCtxLoadVerifyBuffer(SSLCtx *ctx, const unsigned char *buf, long sz, int format);
/** An empty CA store, or null; free it with SSLCertManagerFree (null
 * ignored). Contexts make their own; this is for callers that want one. @{ */
TETHER_API SSLCertManager *SSLCertManagerNew(void);
TETHER_API void SSLCertManagerFree(SSLCertManager *cm);
/** @} */
/** Replaces the receive (send) callback of sessions made from ctx afterwards;
 * null restores EmbedReceive (EmbedSend). @{ */
TETHER_API void CyaSSL_SetIORecv(SSLCtx *ctx, SSLRecvCallback cb);
TETHER_API void CyaSSL_SetIOSend(SSLCtx *ctx, SSLSendCallback cb);
/** @} */
/** The ctx argument handed to the session's receive (send) callback; the
 * default callbacks expect a pointer to an int descriptor, which SSLSetFd
 * sets. The pointer must stay valid while the session is used. @{ */
TETHER_API void CyaSSL_SetIOReadCtx(SSLSession *ssl, void *rctx);
TETHER_API void CyaSSL_SetIOWriteCtx(SSLSession *ssl, void *wctx);
/** @} */
/** Flags the default callbacks pass to recv (send). @{ */
TETHER_API void CyaSSL_SetIOReadFlags(SSLSession *ssl, int flags);
TETHER_API void CyaSSL_SetIOWriteFlags(SSLSession *ssl, int flags);
/** @} */
/** The default callbacks: recv / send on *(int *)ctx (send never raises
 * SIGPIPE). The count, or SSL_CBIO_ERR_: WANT_READ/WANT_WRITE for EAGAIN,
 * CONN_CLOSE for an orderly close (receive) or EPIPE (send), CONN_RST,
 * ISR for EINTR, GENERAL otherwise. @{ */
TETHER_API int EmbedReceive(SSLSession *ssl, char *buf, int sz, void *ctx);
TETHER_API int EmbedSend(SSLSession *ssl, char *buf, int sz, void *ctx);
/** @} */
/** Seeds the process-wide fallback generator once (seed is not used; the
 * engine seeds from the kernel). Always 1. Any thread. */
TETHER_API int CyaSSL_RAND_seed(const void *seed, int len);
/** num random bytes into buf: 1, or 0 for bad arguments or a generator
 * failure. Any thread. */
TETHER_API int CyaSSL_RAND_bytes(unsigned char *buf, int num);
/** Does nothing: the engine keeps no error strings to free. */
TETHER_API void CyaSSL_ERR_free_strings(void);
/** PEM text (certificate or RSA private key) to DER: DER length, or -173 for
 * bad arguments or a short output, -272 without a block of the type, -4
 * when the block does not decode. */
TETHER_API int PemToDer(const unsigned char *pem, int pemSz, unsigned char *out, int outSz, int type);
/** DER to PEM with header and footer lines: length written, or -173. */
TETHER_API int DerToPem(const unsigned char *der, int derSz, unsigned char *out, int outSz, int type);
/** @} */

/* ---------------------------------------------------------- TLS sessions */
/**
 * \defgroup tether_sessions libtether: TLS sessions
 * Server sessions from a key file and a certificate file, client sessions
 * from an optional CA file, each on a socket the caller holds, non-blocking.
 * Each session owns a context made for it; freeing the session releases it.
 * @{
 */
/** Key and certificate files must fit these buffers with a terminating NUL
 * (at most 1799 and 5199 bytes) and end in a newline. @{ */
#define SSL_SERVER_KEY_BUF_SIZE  1800
#define SSL_SERVER_CERT_BUF_SIZE 5200
/** @} */

/** Server contexts created and loaded so far; never decremented. Raised by
 * an atomic increment without a lock (any thread); read it with
 * __atomic_load_n when other threads may be setting up sessions. */
TETHER_API extern int serverSslCnt;

/** A server context loaded from a PEM key file and a PEM certificate file;
 * null for null paths, files that do not open, fit or load. The caller owns
 * one reference (SSLCtxFree). */
TETHER_API SSLCtx *sslCtxInit(const char *key_file, const char *cert_file);
/**
 * A server session on sock (still the caller's) with a context of its own,
 * marked non-blocking (the socket's own mode is left as the caller set it:
 * on a blocking socket every SSLAccept step waits in the kernel), after a
 * first SSLAccept step; null on any set-up failure. Free with freeSrvSSL. A ClientHello that was already queued may have been
 * refused by that first step (alert sent, session dead) while the client
 * waits and sends nothing more, so no readable event may follow: make the
 * next SSLAccept call at once, not on readability. It returns -1 with the
 * stored refusal in SSLGetLastError (not a want-read code); otherwise
 * continue with SSLAccept when the socket is readable. The socket is never
 * closed here; the caller frees the session and closes its socket.
 *
 * Limits: there is no handshake deadline, so a peer that connects and sends
 * nothing, or half a ClientHello, keeps its session and descriptor for as
 * long as the caller keeps stepping it; and a caller that watches these
 * sockets with the event loop can watch descriptors below FD_SETSIZE (1,024)
 * only. 1,100 such half-open connections lock out every good client. A
 * server facing untrusted peers should use tls_server_new (below), which
 * closes handshakes past their deadline and makes room when descriptors run
 * short.
 */
TETHER_API SSLSession *setSSLAccept(int sock, const char *key_file, const char *cert_file);
/** Frees a setSSLAccept session and its context (no close_notify; the socket
 * stays open). Null is ignored. */
TETHER_API void freeSrvSSL(SSLSession *ssl);
/** A client context: verify 1 checks the peer against the CAs of the PEM
 * ca_file (null: no CA loaded), skip_date 1 ignores certificate dates. Null
 * when ca_file cannot be read or holds no loadable certificate. Hand it to
 * sslClientInit, or free it with SSLCtxFree. */
TETHER_API SSLCtx *sslClientCtxInit(const char *ca_file, int verify, int skip_date);
/** A client session on sock (still the caller's). On success the session
 * takes over the caller's reference to ctx (sslClientFree releases both);
 * null for sock < 0, null ctx or no memory, ctx then still the caller's.
 * The session is marked non-blocking (SSLSetUsingNonblock), but the socket's
 * own mode is not changed: on a blocking socket SSLConnect, SSLRead and
 * SSLWrite wait in the kernel for the peer, and SSLConnect returns only when
 * the handshake is done or failed. Make the socket non-blocking first
 * (sock_non_block) to have them return at once with SSL_ERR_WANT_READ /
 * _WANT_WRITE instead (the connection manager does). Call SSLConnect to
 * handshake. */
TETHER_API SSLSession *sslClientInit(SSLCtx *ctx, int sock);
/** SSLRead up to attempts times, 1 ms apart, until bytes arrive: the count,
 * 0 when none came (or the peer closed), -1 on failure or bad arguments.
 * Blocks the caller up to attempts ms. */
TETHER_API int sslRecvData(SSLSession *ssl, void *buf, int size, int attempts);
/** SSLWrite of all len bytes, retried up to attempts times 1 ms apart while
 * the socket would block: len, 0 when it never went out, -1 on failure or
 * bad arguments. */
TETHER_API int sslSendData(SSLSession *ssl, const void *data, int len, int attempts);
/** Sends close_notify, frees the session and its context (from
 * sslClientInit); the socket stays open. Null is ignored. */
TETHER_API void sslClientFree(SSLSession *ssl);
/** sslClientFree, then closes the session's socket: close's result (0 for
 * null). */
TETHER_API int sslClientClose(SSLSession *ssl);
/** The session's socket, or -1. */
TETHER_API int sslGetsocket(const SSLSession *ssl);
/** As CyaSSL_RAND_bytes. */
TETHER_API int sslRandBytes(unsigned char *buf, int num);
/** @} */

/* ------------------------------------------------ TLS server handshakes */
/**
 * \defgroup tether_server libtether: TLS server handshakes
 * Incoming TLS connections on the libbasalt event loop (inet_init() first):
 * the server accepts from a listening socket, gives each connection a server
 * session from one context, watches it with the loop and steps its
 * handshake. A connection that has not finished its handshake within the
 * deadline is closed (checked every TLS_SERVER_SWEEP_MS, so up to that much
 * later), as is one whose handshake fails. When descriptors run short - the
 * process is out of them (EMFILE, ENFILE; a new session needs one more for
 * the engine's random source), an accepted descriptor is one the loop cannot
 * watch (0 or FD_SETSIZE and above), or max_pending connections are already
 * handshaking - the oldest connection still handshaking is closed to make
 * room; with none to close, the new connection is refused.
 * So connections that only open and wait can delay good clients but never
 * lock them out. The handshake waits for readability only: a server flight
 * larger than the socket's send buffer waits for the deadline.
 *
 * Callbacks run on the loop thread with the loop lock held. Functions here
 * take the loop lock and may be called from any thread; tls_server_free not
 * from the server's own on_ready.
 * @{
 */
/** Handshake deadline to use when the application has no other: as long as
 * the client side's. */
#define TLS_SERVER_HANDSHAKE_MS 15000
/** How often the deadlines are checked. */
#define TLS_SERVER_SWEEP_MS 100

/** A server (below). */
typedef struct tls_server tls_server;
/** A connection finished its handshake: the session (on sock) and the socket
 * are the callback's from now on, no longer watched; free the session with
 * SSLFree (the context lives on with its last session) and close sock. */
typedef void (*tls_server_ready_cb)(SSLSession *ssl, int sock, void *user);

/**
 * A server on listen_fd (listening, non-blocking, 0 < listen_fd <
 * FD_SETSIZE; it stays the caller's) with a context loaded as sslCtxInit
 * does from key_file and cert_file. handshake_ms > 0 is each connection's
 * deadline from its accept; max_pending > 0 caps the connections
 * handshaking at once (0: only descriptors limit them). Null for bad
 * arguments, files that do not load, no memory, or a listener the loop
 * refuses.
 *
 * The files: a PEM RSA private key ("RSA PRIVATE KEY" or PKCS#8 "PRIVATE
 * KEY") of at most SSL_SERVER_KEY_BUF_SIZE - 1 bytes (1,799: an RSA key of
 * up to 2,048 bits fits, a 4,096-bit one does not) and a PEM RSA
 * certificate of at most SSL_SERVER_CERT_BUF_SIZE - 1 bytes, each ending in
 * a newline: the server's suites all use RSA key exchange, so an EC key or
 * certificate cannot serve. A file that does not fit, a key that is not
 * RSA, or a pair the engine does not load is logged with its path and
 * reason ("tls_server_new(): ...").
 */
TETHER_API tls_server *tls_server_new(int listen_fd, const char *key_file, const char *cert_file,
                                      int handshake_ms, int max_pending,
                                      tls_server_ready_cb on_ready, void *user);
/** Connections accepted and still handshaking; -1 for null. */
TETHER_API int tls_server_pending(tls_server *srv);
/** Connections closed so far because their deadline passed (expired) or to
 * make room (evicted); -1 for null. @{ */
TETHER_API int tls_server_expired(tls_server *srv);
TETHER_API int tls_server_evicted(tls_server *srv);
/** @} */
/** The TLS policy (TETHER_TLS_POLICY_; TETHER_TLS_POLICY_SPEC unless set)
 * of the server's context, before its first connection: call it right after
 * tls_server_new, before the loop runs or on the loop thread, so that no
 * connection comes first. 0, or -1 for a null server, an unknown policy, or
 * a server that has accepted a connection. */
TETHER_API int tls_server_set_tls_policy(tls_server *srv, int policy);
/** Stops watching the listener, closes every connection still handshaking
 * and frees the server; sessions already handed over stay the
 * application's. Null is ignored. */
TETHER_API void tls_server_free(tls_server *srv);
/** @} */

/* ------------------------------------------------ TCP connection manager */
/**
 * \defgroup tether_conn libtether: TCP connection manager
 * Outgoing TCP and TLS connections on the libbasalt event loop. Call
 * inet_init(), dns_list_init() (with a server handler) and
 * tcp_connection_list_init() first. Callbacks run on the loop thread (or,
 * when the resolver answers at once, inside tcp_connection_start) with the
 * loop, resolver and manager locks held, and may call anything here,
 * including stopping or freeing their own record. Every function except
 * tcp_send_data, get_tcp_socket_status and tcp_connection_list_init takes
 * those locks: the loop lock, then the resolver's, then the manager's, in
 * every thread. Progress is polled from the kernel's TCP state every 100 ms
 * while connecting or handshaking (15 s budget each), every 1 s afterwards.
 * @{
 */
/** Size of host and ca_file, NUL included. */
#define TCP_CONNECTION_TEXT_LEN 128

/** \name Values of tcp_connection.state.
 * @{ */
#define TCP_CONN_FAILED (-1)     /**< a failure was reported; err_code tells which */
#define TCP_CONN_IDLE 0          /**< created or stopped: nothing held */
#define TCP_CONN_RESOLVING 1     /**< resolver query running */
#define TCP_CONN_CONNECTING 2    /**< non-blocking connect issued */
#define TCP_CONN_CONNECTED 3     /**< TCP established; usable when plain */
#define TCP_CONN_HANDSHAKING 4   /**< TLS handshake running */
#define TCP_CONN_SECURED 5       /**< TLS established; usable */
/** @} */

/**
 * Values of tcp_connection.err_code besides the resolver's DNS_ERR_ codes,
 * which are passed on unchanged. After 1200-1209 the socket is closed and
 * nothing stays registered; after the later ones the socket, watcher, timer
 * and session stay until the connection is stopped or freed.
 */
#define TCP_CONN_ERR_SOCKET 1200          /**< the socket could not be created */
#define TCP_CONN_ERR_NO_ADDRESS 1202      /**< the resolver delivered address 0 */
#define TCP_CONN_ERR_SOCKOPT 1203         /**< SO_REUSEPORT or SO_REUSEADDR refused */
#define TCP_CONN_ERR_CONNECT 1205         /**< connect failed at once */
#define TCP_CONN_ERR_CONNECT_TIMEOUT 1206 /**< 15 s in SYN_SENT */
#define TCP_CONN_ERR_TCP_STATE 1207       /**< refused, closed, or peer gone (CLOSE_WAIT) */
#define TCP_CONN_ERR_WATCH 1208           /**< the socket watcher could not be registered */
#define TCP_CONN_ERR_TIMER 1209           /**< the supervision timer could not be registered */
#define TCP_CONN_ERR_TLS_SETUP 1300       /**< TLS context or session could not be made */
#define TCP_CONN_ERR_TLS_TCP_STATE 1301   /**< TCP left ESTABLISHED during the handshake */
#define TCP_CONN_ERR_TLS_TIMEOUT 1302     /**< handshake not done within 15 s */
#define TCP_CONN_ERR_TLS_HANDSHAKE 1303   /**< handshake failed; ssl_err holds the engine code */

/** A connection record (below). */
typedef struct tcp_connection tcp_connection;
/** on_connected, on_readable or on_error with the record; see above. */
typedef void (*tcp_connection_cb)(tcp_connection *conn);

/** Allocated by tcp_connection_new, freed by tcp_connection_free or
 * tcp_connection_clear_ssl_data. Read its fields from the callbacks (or
 * under the locks above); change them only through the functions here. */
struct tcp_connection {
    list_head node;                     /**< in the process-wide list */
    char host[TCP_CONNECTION_TEXT_LEN]; /**< host name or dotted IPv4 address
                                           (0.x, 127.x, 240.x and above are
                                           resolved as names, see
                                           dns_query_start) */
    char ca_file[TCP_CONNECTION_TEXT_LEN]; /**< CA path, "SSL_CERT_NO_CHECK_SERVER",
                                              or all zero for plain TCP */
    int32_t use_ssl;                    /**< 1: TLS over TCP; 0: plain TCP */
    uint32_t port;                      /**< host order; low 16 bits used */
    int32_t sock;                       /**< -1 when none */
    int32_t sock_watch_id;              /**< loop watcher, -1 when none */
    int32_t timer_id;                   /**< supervision timer, -1 when none */
    int32_t connect_timeout_ms;         /**< connect budget left */
    int32_t ssl_timeout_ms;             /**< handshake budget left */
    SSLSession *ssl;                    /**< client session, null when none */
    int32_t state;                      /**< a TCP_CONN_ state */
    int32_t close_wait_count;           /**< ticks still tolerated in CLOSE_WAIT */
    int32_t err_code;                   /**< last failure: TCP_CONN_ERR_ or DNS_ERR_ */
    int32_t ssl_err;                    /**< engine code with TCP_CONN_ERR_TLS_HANDSHAKE */
    int32_t skip_date_check;            /**< 1: certificate dates not checked */
    tcp_connection_cb on_connected;     /**< required: the connection is usable */
    tcp_connection_cb on_error;         /**< required: the connection failed */
    tcp_connection_cb on_readable;      /**< optional: data or the peer's close */
    void *user_data;                    /**< the application's, never read */
    int32_t tls_policy;                 /**< TETHER_TLS_POLICY_ of the next TLS set-up */
};

/** Sets up the list and its recursive lock; later calls do nothing. Always
 * 0. Call once before the other functions and before other threads. */
TETHER_API int tcp_connection_list_init(void);
/**
 * A new idle record (TCP_CONN_IDLE), or null: host, on_connected or on_error
 * null; use_ssl 1 and ca_file null; host (or with TLS ca_file) of
 * TCP_CONNECTION_TEXT_LEN characters or more; no memory (logged); or no
 * tcp_connection_list_init(). ca_file is a PEM CA file or
 * "SSL_CERT_NO_CHECK_SERVER" (no server check); it is ignored for plain TCP.
 * Both strings are copied.
 */
TETHER_API tcp_connection *tcp_connection_new(const char *host, uint32_t port, int use_ssl,
                                              const char *ca_file, tcp_connection_cb on_connected, tcp_connection_cb on_readable, tcp_connection_cb on_error, void *user_data);
/** Replaces the three callbacks and the user value together. 0, or -1 (and
 * nothing changed) for a null record or a null on_connected or on_error;
 * on_readable may be null. */
TETHER_API int tcp_connection_update_callback(tcp_connection *conn, tcp_connection_cb on_connected, tcp_connection_cb on_readable, tcp_connection_cb on_error, void *user_data);
/** Stops the connection if running, then resolves and connects again
 * (TCP_CONN_RESOLVING). Returns dns_query_start's result (0), -1 for null;
 * failures come through on_error, possibly before this returns. */
TETHER_API int tcp_connection_start(tcp_connection *conn);
/** Back to idle: the query stopped, the session freed (close_notify), the
 * socket closed, watcher and timer removed; no callback follows. err_code,
 * ssl_err and skip_date_check stay. Always 0 (null ignored). */
TETHER_API int tcp_connection_stop(tcp_connection *conn);
/** Stops the connection, forgets its query, unlinks and frees the record
 * (also from inside its own callback). Always 0 (null ignored). */
TETHER_API int tcp_connection_free(tcp_connection *conn);
/** Hands sock and ssl to the caller (read them first) and frees the record
 * as tcp_connection_free does, leaving the socket open and the session
 * alive; free the session later with sslClientFree or sslClientClose.
 * Always 0 (null ignored). */
TETHER_API int tcp_connection_clear_ssl_data(tcp_connection *conn);
/** Certificate dates are not checked from the next TLS set-up on (until the
 * record is freed). Null is ignored. */
TETHER_API void tcp_connection_ssl_skip_date_check(tcp_connection *conn);
/** The TLS policy (TETHER_TLS_POLICY_; TETHER_TLS_POLICY_SPEC unless set)
 * of the record's client context from the next tcp_connection_start on,
 * until the record is freed; stopping keeps it. 0, or -1 (nothing changed)
 * for a null record, an unknown policy, or a record that is running
 * (neither idle nor failed). A server sharing nothing with the policy ends
 * in TCP_CONN_ERR_TLS_HANDSHAKE with ssl_err SSL_ERR_ALERT_FATAL (the
 * server refused) or the code of this side's refusal. */
TETHER_API int tcp_connection_set_tls_policy(tcp_connection *conn, int policy);
/**
 * Sends len bytes. On the loop thread (in a callback) it makes one attempt
 * and returns at once; on any other thread up to 100 attempts 1 ms apart
 * while nothing goes out. The count sent (plain TCP may send part), 0 if
 * nothing went out (the socket is full: the peer reads slower than we
 * send), -1 for bad arguments, no socket or session, or a failure (errno
 * tells for plain TCP). Plain TCP and TLS give the same results. After 0
 * over TLS, offer the same data again: the engine may hold part of it. To
 * learn when to try again, tcp_connection_wait_writable. Takes no lock:
 * call it from the loop thread, or make sure no stop or free runs
 * meanwhile.
 */
TETHER_API int tcp_send_data(tcp_connection *conn, const void *data, int len);
/**
 * Calls on_writable(conn) once, on the loop thread with the locks held, as
 * soon as conn's socket can take more data (on the next pass if it already
 * can): the way to wait after tcp_send_data returned 0 or part of the data
 * without blocking the loop. A second call before that replaces the
 * callback; stopping or freeing the connection drops it. on_writable may
 * send, and may wait again. 0, or -1 for a null record or callback or a
 * connection without a watched socket (not yet connecting, stopped).
 */
TETHER_API int tcp_connection_wait_writable(tcp_connection *conn, tcp_connection_cb on_writable);
/** Receives up to size bytes: up to 30 attempts, each waiting up to 1 ms
 * for the socket to become readable. Any thread: each attempt takes the
 * manager's lock alone and the waits hold no lock, so the loop runs on
 * meanwhile. The count; 0 when nothing came (plain TCP: the peer closed;
 * TLS: either); -1 for bad arguments, no socket or session, a failure, or
 * a record stopped or freed by another thread during the call. */
TETHER_API int tcp_recv_data(tcp_connection *conn, void *buf, int size);
/** The kernel's TCP state of sock (Linux numbering: 1 ESTABLISHED, 2
 * SYN_SENT, 8 CLOSE_WAIT, ...), or -1 when TCP_INFO cannot be read. Any
 * thread, no lock. */
TETHER_API int get_tcp_socket_status(int sock);
/** @} */

#ifdef __cplusplus
}
#endif

#endif /* TETHER_H */

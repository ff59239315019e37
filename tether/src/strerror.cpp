// Short English texts for the TLS engine codes, SSLGetError's results and
// the connection manager's failure codes; everything else is described by
// libbasalt (the resolver's codes reach err_code unchanged).
#include "tether.h"

namespace {

// Turns a numeric error code into a fixed English text by scanning a constant table and handing
// codes it lacks to another library's lookup. The table pairs each code with a string literal, so
// a match needs no allocation, lock or prior setup. Codes from separate numberings share one flat
// list, so their values must stay distinct for each text to be reachable.
struct CodeText {
    int code;
    const char *text;
};

// SSLGetLastError and SSLGetError number the same condition differently, so both forms have rows:
// after a read that needs input, the first gives SSL_ERR_WANT_READ ("needs more input"), the
// second SSL_ERROR_WANT_READ_CODE ("waiting for the peer's next record").
constexpr CodeText kTexts[] = {
    {SSL_ERR_BAD_FILE, "TLS: buffer or PEM block cannot be decoded"},
    {SSL_ERR_BAD_FILETYPE, "TLS: unsupported buffer format"},
    {SSL_ERR_CERT_NOT_YET_VALID, "TLS: certificate not yet valid"},
    {SSL_ERR_CERT_EXPIRED, "TLS: certificate expired"},
    {SSL_ERR_BAD_FUNC_ARG, "TLS: bad argument"},
    {SSL_ERR_CERT_NO_SIGNER, "TLS: certificate not signed by a trusted CA"},
    {SSL_ERR_MEMORY, "TLS: out of memory"},
    {SSL_ERR_NO_PRIVATE_KEY, "TLS: server certificate or private key missing"},
    {SSL_ERR_DOMAIN_MISMATCH, "TLS: certificate does not name the server"},
    {SSL_ERR_WANT_READ, "TLS: needs more input"},
    {SSL_ERR_VERSION, "TLS: protocol version refused"},
    {SSL_ERR_WANT_WRITE, "TLS: socket cannot take more output"},
    {SSL_ERR_BUFFER, "TLS: malformed message"},
    {SSL_ERR_ZERO_RETURN, "TLS: peer closed the session"},
    {SSL_ERR_BAD_MUTEX, "TLS: lock could not be created or taken"},
    {SSL_ERR_NO_PEM_HEADER, "TLS: no PEM block of the expected type"},
    {SSL_ERR_UNSUPPORTED_SUITE, "TLS: cipher suite not supported"},
    {SSL_ERR_MATCH_SUITE, "TLS: no acceptable cipher suite offered"},
    {SSL_ERR_ALERT_FATAL, "TLS: peer refused the handshake (fatal alert)"},
    {SSL_ERROR_WANT_READ_CODE, "TLS: waiting for the peer's next record"},
    {SSL_ERROR_WANT_WRITE_CODE, "TLS: waiting for room to send"},
    {SSL_ERROR_CLOSED_CODE, "TLS: session closed here"},
    {SSL_ERROR_ZERO_RET_CODE, "TLS: peer sent close_notify"},
    {TCP_CONN_ERR_SOCKET, "connection: socket could not be created"},
    {TCP_CONN_ERR_NO_ADDRESS, "connection: resolver gave address 0"},
    {TCP_CONN_ERR_SOCKOPT, "connection: socket options refused"},
    {TCP_CONN_ERR_CONNECT, "connection: connect failed"},
    {TCP_CONN_ERR_CONNECT_TIMEOUT, "connection: connect timed out"},
    {TCP_CONN_ERR_TCP_STATE, "connection: refused or closed by the peer"},
    {TCP_CONN_ERR_WATCH, "connection: socket watcher could not be registered"},
    {TCP_CONN_ERR_TIMER, "connection: timer could not be registered"},
    {TCP_CONN_ERR_TLS_SETUP, "connection: TLS context or session could not be made"},
    {TCP_CONN_ERR_TLS_TCP_STATE, "connection: TCP closed during the TLS handshake"},
    {TCP_CONN_ERR_TLS_TIMEOUT, "connection: TLS handshake timed out"},
    {TCP_CONN_ERR_TLS_HANDSHAKE, "connection: TLS handshake failed"},
};

}  // namespace

extern "C" {

// A text found in the table has static lifetime: the caller must not free or modify it.
TETHER_API const char *tether_strerror(int code) {
    // The first match wins, so a later row repeating a code would never be returned.
    for (const CodeText &t : kTexts)
        if (t.code == code)
            return t.text;
    // Engine codes that engine_code passes through unchanged also end here when they have no row.
    return basalt_strerror(code);
}

}  // extern "C"

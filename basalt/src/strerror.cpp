// Short English texts for the result codes of the library.
#include <stdio.h>

#include "basalt.h"

namespace {

struct CodeText {
    int code;
    const char *text;
};

constexpr CodeText kTexts[] = {
    {0, "success"},
    {-1, "operation failed"},
    {DNS_ERR_NOMEM, "resolver: out of memory"},
    {DNS_ERR_NO_SERVER, "resolver: no DNS server available"},
    {DNS_ERR_BAD_ARGS, "resolver: invalid host or callback"},
    {DNS_ERR_RECV, "resolver: receiving the response failed"},
    {DNS_ERR_RESPONSE, "resolver: bad or failed DNS response"},
    {DNS_ERR_NO_ADDRESS, "resolver: no usable address in the answer"},
    {DNS_ERR_TIMEOUT, "resolver: no answer in time"},
    {DNS_ERR_SEND, "resolver: no query could be sent"},
    {DNS_ERR_WATCH, "resolver: socket watcher could not be registered"},
    {DNS_ERR_TICK, "resolver: timer could not be registered"},
    {RB_ERR_PARAM, "ring buffer: invalid argument"},
    {RB_ERR_NO_NEW_UNIT, "ring buffer: no newer unit yet"},
    {RB_ERR_NO_UNIT, "ring buffer: unit not available"},
    {RB_ERR_NO_SPACE, "ring buffer: no free region of that size"},
    {RB_ERR_DESTROYED, "ring buffer: ring destroyed"},
};

constexpr size_t kUnknownLen = 40;

}  // namespace

extern "C" {

const char *basalt_strerror(int code) {
    for (const CodeText &t : kTexts)
        if (t.code == code)
            return t.text;
    // Each thread formats into its own buffer, so the text stays valid until
    // that thread's next call for an unknown code. Static TLS needs no
    // __tls_get_addr, so the library depends on the C library alone.
    static thread_local char unknown[kUnknownLen] __attribute__((tls_model("initial-exec")));
    snprintf(unknown, sizeof unknown, "unknown error %d", code);
    return unknown;
}

}  // extern "C"

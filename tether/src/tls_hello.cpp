// ClientHello inspection: reassembles the first handshake message from the
// records of a client's stream (bounded) and applies the server policy.
#include "tls_hello.h"

#include <cstring>

#include "tether.h"

namespace tether {
namespace {

constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kRecordPayloadMax = 16384 + 2048;
constexpr size_t kHandshakeHeader = 4;
constexpr size_t kRandomLen = 32;
constexpr size_t kSessionIdMax = 32;
constexpr uint16_t kTls12 = 0x0303;

constexpr uint8_t kAlertHandshakeFailure = 40;
constexpr uint8_t kAlertDecodeError = 50;
constexpr uint8_t kAlertProtocolVersion = 70;

constexpr int kErrVersion = SSL_ERR_VERSION;
constexpr int kErrMalformed = SSL_ERR_BUFFER;
constexpr int kErrNoSuite = SSL_ERR_MATCH_SUITE;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Body {
    uint8_t bytes[kHelloBodyMax];
    size_t len;       // bytes kept (at most kHelloBodyMax)
    bool stream_end;  // the stream ended inside a record or header
};

// Concatenates handshake-record payloads. False when a record is not a
// handshake record or is malformed.
bool gather(const uint8_t *s, size_t len, Body *b, uint16_t *record_version) {
    b->len = 0;
    b->stream_end = false;
    size_t off = 0;
    bool first = true;
    while (b->len < kHelloBodyMax) {
        if (len - off < kRecordHeader) {
            b->stream_end = true;
            return true;
        }
        const uint8_t *h = s + off;
        size_t rlen = be16(h + 3);
        if (h[0] != kContentHandshake || rlen == 0 || rlen > kRecordPayloadMax)
            return false;
        if (first)
            *record_version = be16(h + 1);
        first = false;
        off += kRecordHeader;
        size_t have = len - off < rlen ? len - off : rlen;
        size_t keep = kHelloBodyMax - b->len < have ? kHelloBodyMax - b->len : have;
        memcpy(b->bytes + b->len, s + off, keep);
        b->len += keep;
        off += have;
        if (have < rlen) {
            b->stream_end = true;
            return true;
        }
    }
    return true;
}

HelloStatus reject(HelloVerdict *v, int code, uint8_t alert) {
    v->code = code;
    v->alert = alert;
    return HelloStatus::Reject;
}

}  // namespace

HelloStatus hello_inspect(const uint8_t *stream, size_t len, HelloVerdict *v,
                          SkippedSuiteFn skipped, void *arg) {
    v->code = 0;
    v->alert = 0;
    v->record_version = kTls12;
    if (len > kHelloStreamMax)
        len = kHelloStreamMax;
    // A first byte with the high bit set is an SSL 2.0 style hello.
    if (len > 0 && (stream[0] & 0x80))
        return reject(v, kErrVersion, kAlertProtocolVersion);
    Body b;
    if (!gather(stream, len, &b, &v->record_version))
        return reject(v, kErrMalformed, kAlertDecodeError);
    // More can only come while the stream may still grow within the bound.
    const bool more_possible = b.stream_end && len < kHelloStreamMax;
    auto need = [&](size_t n) { return b.len < n; };
    auto short_of = [&]() {
        return more_possible ? HelloStatus::NeedMore : reject(v, kErrMalformed, kAlertDecodeError);
    };

    if (need(kHandshakeHeader + 2))
        return short_of();
    if (b.bytes[0] != kHandshakeClientHello)
        return reject(v, kErrMalformed, kAlertDecodeError);
    const size_t msg_len = static_cast<size_t>(b.bytes[1]) << 16 | be16(b.bytes + 2);
    if (be16(b.bytes + kHandshakeHeader) != kTls12)
        return reject(v, kErrVersion, kAlertProtocolVersion);

    // Everything read from here on must lie inside the message.
    auto inside = [&](size_t n) { return n <= kHandshakeHeader + msg_len; };
    size_t off = kHandshakeHeader + 2 + kRandomLen;
    if (!inside(off + 1))
        return reject(v, kErrMalformed, kAlertDecodeError);
    if (need(off + 1))
        return short_of();
    const size_t sid_len = b.bytes[off];
    if (sid_len > kSessionIdMax)
        return reject(v, kErrMalformed, kAlertDecodeError);
    off += 1 + sid_len;
    if (!inside(off + 2))
        return reject(v, kErrMalformed, kAlertDecodeError);
    if (need(off + 2))
        return short_of();
    const size_t suites_len = be16(b.bytes + off);
    off += 2;
    if (suites_len > kSuiteListMax)
        return reject(v, kErrMalformed, kAlertDecodeError);
    if (suites_len == 0 || suites_len % 2 != 0 || !inside(off + suites_len))
        return reject(v, kErrMalformed, kAlertDecodeError);
    if (need(off + suites_len))
        return short_of();

    for (size_t i = 0; i < suites_len; i += 2) {
        const uint8_t *suite = b.bytes + off + i;
        if (suite[0] == kAcceptedSuite[0] && suite[1] == kAcceptedSuite[1])
            return HelloStatus::Accept;
        if (skipped)
            skipped(suite[0], suite[1], arg);
    }
    return reject(v, kErrNoSuite, kAlertHandshakeFailure);
}

}  // namespace tether

// Inspection of a client's first flight, before the engine sees it.
//
// The server policy (TLS 1.2 ClientHello only, one acceptable suite, a bound
// on the suite list, one line per suite skipped before the match) is decided
// here on the raw byte stream, because the engine neither enforces nor
// reports it. The parser is pure and bounded: it reads at most
// kHelloStreamMax bytes of the stream and keeps at most kHelloBodyMax bytes
// of handshake payload, whatever the input claims.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tether {

constexpr size_t kHelloStreamMax = 1024;  // raw bytes the inspection may need
constexpr size_t kSuiteListMax = 200;     // longer suite lists are refused
// Handshake header, version, random, longest session id, suite list.
constexpr size_t kHelloBodyMax = 4 + 2 + 32 + 1 + 32 + 2 + kSuiteListMax;

constexpr uint8_t kAcceptedSuite[2] = {0x00, 0x3D};  // TLS_RSA_WITH_AES_256_CBC_SHA256

enum class HelloStatus {
    NeedMore,  // the decisive bytes have not all arrived
    Accept,    // TLS 1.2 hello offering the accepted suite
    Reject,    // refused: see HelloVerdict
};

struct HelloVerdict {
    int code;                 // engine code of the refusal (-226, -228, -291)
    uint8_t alert;            // fatal alert description to send
    uint16_t record_version;  // record-layer version of the client's record
};

// Called for every suite of the client's list before the accepted one (all of
// them when it is missing), in the client's order.
typedef void (*SkippedSuiteFn)(uint8_t first, uint8_t second, void *arg);

// Looks at the first len bytes a client sent. NeedMore until the version and
// the suite list are in; skipped is called only on the call that returns
// Accept or Reject after scanning the list.
HelloStatus hello_inspect(const uint8_t *stream, size_t len, HelloVerdict *verdict,
                          SkippedSuiteFn skipped, void *arg);

}  // namespace tether

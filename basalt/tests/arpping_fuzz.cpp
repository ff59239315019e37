// Fuzz target for the ARP probe's wait for a reply: the frames of the input
// are queued as datagrams on a socket pair (a read returns one frame, cut to
// the read size as on the packet socket), followed by a closing reply from
// the own MAC, and the probe's own wait reads them.
//
// Property: the wait gives 0 only when the first frame that is a reply for
// the probed address (at least 42 bytes, operation 2, sender IPv4 equal to
// it) has a sender MAC other than the own MAC; a reply from the own MAC, or
// none before the closing one, gives 1. With no own MAC given, every reply
// for the address counts.
//
// Input: byte 0 bit 0 set waits without an own MAC; then frames, each a
// length byte and that many bytes (the last one cut to what is left).
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netcheck_internal.h"

namespace {

constexpr size_t kReadLen = 60;  // what the probe reads of a frame
constexpr size_t kArpMinLen = 42;
constexpr size_t kOffOp = 20;
constexpr size_t kOffSenderMac = 22;
constexpr size_t kOffSenderIp = 28;
constexpr size_t kOffTargetIp = 38;
constexpr size_t kMaxFrames = 16;
constexpr unsigned kWaitMs = 10000;  // the closing reply ends the wait long before
constexpr uint8_t kModeNoOwnMac = 1;
constexpr uint16_t kOpReply = 2;

const uint8_t kOwnMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

uint32_t probed() { return inet_addr("192.0.2.77"); }

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The first reply for the probed address decides: -1 while none came.
int verdict(const uint8_t *f, size_t len, const uint8_t *own) {
    uint32_t a = probed();
    if (len > kReadLen)
        len = kReadLen;
    if (len < kArpMinLen || get16(f + kOffOp) != kOpReply || memcmp(f + kOffSenderIp, &a, 4) != 0)
        return -1;
    return own && memcmp(f + kOffSenderMac, own, 6) == 0 ? 1 : 0;
}

void closing_reply(uint8_t *f) {
    memset(f, 0, kReadLen);
    memset(f, 0xff, 6);
    memcpy(f + 6, kOwnMac, 6);
    f[12] = 0x08, f[13] = 0x06, f[15] = 1, f[16] = 0x08, f[18] = 6, f[19] = 4;
    f[kOffOp + 1] = kOpReply;
    memcpy(f + kOffSenderMac, kOwnMac, 6);
    uint32_t a = probed();
    memcpy(f + kOffSenderIp, &a, 4);
    memcpy(f + kOffTargetIp, &a, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t *own = (data[0] & kModeNoOwnMac) ? nullptr : kOwnMac;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
        abort();
    int expected = -1;
    size_t pos = 1;
    for (size_t i = 0; i < kMaxFrames && pos < size; ++i) {
        size_t len = data[pos++];
        if (len > size - pos)
            len = size - pos;
        if (send(sv[1], data + pos, len, 0) != static_cast<ssize_t>(len))
            abort();
        if (expected < 0)
            expected = verdict(data + pos, len, own);
        pos += len;
    }
    uint8_t closing[kReadLen];
    closing_reply(closing);
    if (send(sv[1], closing, sizeof closing, 0) != static_cast<ssize_t>(sizeof closing))
        abort();
    if (expected < 0)
        expected = verdict(closing, sizeof closing, own);
    int got = basalt::netcheck::await_reply(sv[0], probed(), own, kWaitMs);
    close(sv[0]);
    close(sv[1]);
    if (got != expected) {
        fprintf(stderr, "ARP wait gave %d, expected %d (own MAC %s)\n", got, expected,
                own ? "given" : "null");
        abort();
    }
    return 0;
}

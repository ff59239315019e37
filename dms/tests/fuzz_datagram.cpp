// Fuzz target over datagrams as the bus receives them: the transport's
// unwrap, the message checks, advertise parsing and dispatch.
//
// Input: records of [flags:1][length:2, little-endian][datagram bytes]. Each
// datagram is checked as network_receive does and, when it passes, handed to
// the dispatcher of a fresh closed handler. flags bit 0 reseals the message's
// CRC first (so mutations reach the parsers behind the check); bits 1-2 pick
// the sender port, so advertises and leaves of several neighbours meet.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "dms_internal.h"

namespace {

int user_cb(dms_handler *, void *payload, uint32_t len, uint32_t) {
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < len; ++i) sink = sink ^ static_cast<uint8_t *>(payload)[i];
    return sink;
}

int self_detach_cb(dms_handler *h, void *, uint32_t, uint32_t) {
    return dms_detach_event(h, 101, self_detach_cb);
}

void feed(dms_handler *h, uint8_t flags, const uint8_t *d, size_t n) {
    uint8_t hdr[16] = {};
    memcpy(hdr, d, std::min<size_t>(n, sizeof hdr));
    uint32_t len = 0;
    if (network_check_datagram(hdr, long(n), &len) != 0)
        return;
    size_t body = n - sizeof hdr;
    memcpy(h->recv_buf, d + sizeof hdr, std::min<size_t>(body, DMS_MAX_MSG_LEN));
    if ((flags & 1) && len >= DMS_MSG_LEN(0) && len <= DMS_MAX_MSG_LEN) {
        dms_msg_hdr mh;
        memcpy(&mh, h->recv_buf, sizeof mh);
        if (DMS_MSG_LEN(uint32_t(mh.msg_len)) == len) {
            dms_msg_set_crc(h->recv_buf);
            // Whatever else is wrong with it, a message sealed here passes
            // its own CRC check.
            if (dms_msg_sanity_check(h->recv_buf, len) == DMS_ERR_CRC)
                abort();
        }
    }
    static const uint32_t kSenders[4] = {100, 101, 102, 7};
    dms_dispatch(h, len, kSenders[(flags >> 1) & 3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = false;
    if (!quiet) {  // the bus reports every refusal on stdout
        quiet = freopen("/dev/null", "w", stdout) != nullptr;
    }
    dms_handler *h = dms_handler_alloc(7);
    if (!h)
        return 0;
    dms_attach_event(h, 100, user_cb);
    dms_attach_event(h, 101, self_detach_cb);
    dms_attach_event(h, 101, user_cb);
    while (size >= 3) {
        uint8_t flags = data[0];
        size_t n = std::min<size_t>(size - 3, size_t(data[1]) | size_t(data[2]) << 8);
        feed(h, flags, data + 3, n);
        data += 3 + n;
        size -= 3 + n;
    }
    dms_destroy_handler(h);
    return 0;
}

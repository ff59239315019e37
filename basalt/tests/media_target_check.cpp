// Built for the host and for ARMv7 (scripts/test.d/media.sh): prints the
// record sizes and the results of a fixed ring sequence and of both PCM
// converters, so that the two builds can be compared line by line. Checks
// the 32-bit layout itself when pointers are 4 bytes.
#include <stdio.h>
#include <string.h>

#include "basalt.h"

static unsigned digest(const int16_t *x, int n) {
    unsigned h = 2166136261u;
    for (int i = 0; i < n; ++i)
        h = (h ^ static_cast<uint16_t>(x[i])) * 16777619u;
    return h;
}

static int check_layout() {
    printf("size slot %zu node %zu empty %zu unit %zu reader %zu state %zu\n", sizeof(ringbuffer_slot),
           sizeof(ringbuffer_cb_node), sizeof(ringbuffer_empty_buffer), sizeof(ringbuffer_unit),
           sizeof(ringbuffer_reader), sizeof(upsample_state));
    if (sizeof(void *) != 4)
        return 0;
    return sizeof(ringbuffer_slot) == 20 && sizeof(ringbuffer_cb_node) == 16 &&
                   sizeof(ringbuffer_empty_buffer) == 12 && sizeof(ringbuffer_unit) == 16 &&
                   sizeof(ringbuffer_reader) == 12 && sizeof(long) == 4
               ? 0
               : 1;
}

// Each result is printed on its own: arguments of one call are evaluated
// in no fixed order.
static void show(const char *what, int rc) { printf("ring %s %d\n", what, rc); }

static void ring_sequence() {
    ringbuffer *rb = ringbuffer_create(77, 100, 4);
    ringbuffer_reader r;
    ringbuffer_unit u, held;
    ringbuffer_empty_buffer b;
    show("attach", ringbuffer_attach(77, &r));
    show("latest on empty", ringbuffer_get_latest_unit(&r, &u));
    show("next on empty", ringbuffer_get_next_unit(&r, &u));
    static const unsigned lens[] = {30, 30, 30, 20, 50};
    for (unsigned len : lens) {
        const int rc = ringbuffer_get_empty_buffer(rb, len, &b);
        printf("ring reserve %u -> %d at %u\n", len, rc, rc == 0 ? b.offset : 0);
        if (rc == 0)
            ringbuffer_push_unit(rb, &b);
        if (r.seq == 0) {
            show("latest (held)", ringbuffer_get_latest_unit(&r, &held));
            printf("ring seq %u\n", r.seq);
        }
    }
    show("reserve 80", ringbuffer_get_empty_buffer(rb, 80, &b));
    show("put", ringbuffer_put_unit(&r, &held));
    show("next", ringbuffer_get_next_unit(&r, &u));
    show("latest", ringbuffer_get_latest_unit(&r, &u));
    printf("ring seq %u index %u\n", r.seq, u.index);
    show("put", ringbuffer_put_unit(&r, &u));
    show("put again", ringbuffer_put_unit(&r, &u));
    show("destroy", ringbuffer_destroy(rb));
    show("latest after destroy", ringbuffer_get_latest_unit(&r, &u));
    show("detach", ringbuffer_detach(&r));
}

static void pcm_sequence() {
    int16_t buf[2 * 512];
    unsigned x = 12345;
    for (int i = 0; i < 512; ++i) {
        x = x * 1103515245u + 12345u;
        buf[i] = static_cast<int16_t>(i % 64 < 8 ? (i % 2 ? -32768 : 32767) : static_cast<int>(x >> 16));
    }
    upsample_state st;
    audio_pcm_double_upsample_init(&st, sizeof st);
    // Two blocks of one stream: 200 samples, then the 112 after them.
    const int first = audio_pcm_double_upsample(buf, 400, &st);
    const int second = audio_pcm_double_upsample(buf + 400, 224, &st);
    printf("pcm double %d %d digest %08x state %d %d\n", first, second, digest(buf, 624), st.s[3], st.s[7]);
    const int halved = audio_pcm_half_downsample(buf, 1248);
    printf("pcm halve %d digest %08x\n", halved, digest(buf, 312));
}

int main() {
    int rc = check_layout();
    ring_sequence();
    pcm_sequence();
    return rc;
}

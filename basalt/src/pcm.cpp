// PCM resampling by a factor of two, in place, integer only.
//
// The doubler is a polyphase half-band filter: each output phase is a
// cascade of three first-order all-pass sections in Q14. The arithmetic is
// 32-bit two's complement as on the target; it is written with unsigned
// wrap-around so that an extreme input cannot become undefined behaviour.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "basalt.h"

static_assert(sizeof(upsample_state) == 32, "upsampler state is eight 32-bit words");

namespace {

constexpr int kQ = 14;
constexpr int32_t kOne = 1 << kQ;         // 1.0 in Q14
constexpr int32_t kHalf = 1 << (kQ - 1);  // rounding term
constexpr int kSampleBytes = 2;
constexpr int kStateWords = 4;

struct Cascade {
    int32_t c1, c2, c3;
};

constexpr Cascade kEvenPhase = {821, 6110, 12382};
constexpr Cascade kOddPhase = {3050, 9368, 15063};
constexpr int kEvenState = 4;  // s[4..7]
constexpr int kOddState = 0;   // s[0..3]

inline int32_t add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int32_t mul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// Q14 to integer, rounding negative values toward zero.
inline int32_t q(int32_t v) { return v < 0 ? (v >> kQ) + 1 : v >> kQ; }

inline int16_t saturate(int32_t v) {
    if (v > INT16_MAX)
        return INT16_MAX;
    if (v < INT16_MIN)
        return INT16_MIN;
    return static_cast<int16_t>(v);
}

// One output sample of a phase; st holds a, b, c, d of that phase.
inline int16_t allpass(int32_t in, int32_t *st, const Cascade &k) {
    const int32_t t1 = add(st[0], mul(k.c1, add(sub(in, st[1]), kHalf) >> kQ));
    const int32_t t2 = add(st[1], mul(k.c2, q(sub(t1, st[2]))));
    const int32_t t3 = add(st[2], mul(k.c3, q(sub(t2, st[3]))));
    st[0] = in;
    st[1] = t1;
    st[2] = t2;
    st[3] = t3;
    return saturate(t3 >> kQ);
}

}  // namespace

extern "C" {

int audio_pcm_half_downsample(int16_t *buf, int bytes) {
    if (!buf || bytes < 1)
        return -1;
    const int pairs = bytes / (2 * kSampleBytes);
    for (int k = 0; k < pairs; ++k)
        buf[k] = static_cast<int16_t>((int32_t{buf[2 * k]} + buf[2 * k + 1]) / 2);
    return pairs * kSampleBytes;
}

int audio_pcm_double_upsample_init(void *state, int size) {
    if (!state || size <= 0)
        return -1;
    memset(state, 0, static_cast<size_t>(size));
    return 0;
}

int audio_pcm_double_upsample(int16_t *buf, int bytes, upsample_state *state) {
    // The output size must be representable as a result.
    if (!buf || !state || bytes <= 0 || bytes > INT_MAX / 2)
        return -1;
    auto *raw = reinterpret_cast<unsigned char *>(buf);
    // Input moves to the upper half; output sample pairs then fill the
    // buffer from the start, never reaching input not yet read.
    unsigned char *in = raw + bytes;
    memmove(in, raw, static_cast<size_t>(bytes));
    const int samples = bytes / kSampleBytes;
    for (int i = 0; i < samples; ++i) {
        int16_t x;
        memcpy(&x, in + i * kSampleBytes, sizeof x);  // odd byte counts misalign it
        const int32_t v = int32_t{x} * kOne + kOne;
        buf[2 * i] = allpass(v, state->s + kEvenState, kEvenPhase);
        buf[2 * i + 1] = allpass(v, state->s + kOddState, kOddPhase);
    }
    static_assert(kStateWords == kEvenState - kOddState, "the two phases' state words do not overlap");
    return bytes * 2;
}

}  // extern "C"

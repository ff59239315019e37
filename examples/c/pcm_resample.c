/*
 * PCM resampling: mono 16-bit audio doubled from 8 kHz to 16 kHz and halved
 * back, in place, block by block.
 *
 * Doubling runs all-pass filters whose state carries over between the
 * blocks of one stream, so a stream is converted with one state from start
 * to end; halving averages sample pairs and keeps no state. Exits 0 when
 * every block came out at the size expected and the tone survived both
 * conversions.
 *
 * Build: cc -std=c99 pcm_resample.c $(pkg-config --cflags --libs libbasalt)
 */
#define _POSIX_C_SOURCE 200809L
#include <basalt.h>

#include <stdio.h>
#include <stdlib.h>

enum {
    kBlockSamples = 160, /* 20 ms at 8 kHz, a telephony frame */
    kBlocks = 5,
    kPeriod = 16,        /* a 500 Hz triangle at 8 kHz */
    kAmplitude = 8000
};

/* One block of a triangle tone, continuing from sample index first. */
static void fill_tone(int16_t *buf, int first) {
    int i;
    for (i = 0; i < kBlockSamples; i++) {
        int phase = (first + i) % kPeriod;
        int rise = phase < kPeriod / 2 ? phase : kPeriod - phase;
        buf[i] = (int16_t)(kAmplitude * (4 * rise - kPeriod) / kPeriod);
    }
}

static int peak(const int16_t *buf, int samples) {
    int i, p = 0;
    for (i = 0; i < samples; i++)
        if (abs(buf[i]) > p)
            p = abs(buf[i]);
    return p;
}

int main(void) {
    /* Room for the doubled block: the conversions work in place. */
    int16_t buf[2 * kBlockSamples];
    upsample_state up;
    int block, ok = 1;
    audio_pcm_double_upsample_init(&up, (int)sizeof up); /* once per stream */
    for (block = 0; block < kBlocks; block++) {
        const int in_bytes = kBlockSamples * (int)sizeof buf[0];
        int up_bytes, down_bytes, in_peak;
        fill_tone(buf, block * kBlockSamples);
        in_peak = peak(buf, kBlockSamples);
        up_bytes = audio_pcm_double_upsample(buf, in_bytes, &up);
        printf("block %d: %d bytes at 8 kHz (peak %d) -> %d bytes at 16 kHz (peak %d)", block,
               in_bytes, in_peak, up_bytes, up_bytes > 0 ? peak(buf, up_bytes / 2) : 0);
        down_bytes = audio_pcm_half_downsample(buf, up_bytes);
        printf(" -> %d bytes at 8 kHz (peak %d)\n", down_bytes,
               down_bytes > 0 ? peak(buf, down_bytes / 2) : 0);
        /* The filters start from silence: judge the tone once they settled. */
        ok = ok && up_bytes == 2 * in_bytes && down_bytes == in_bytes &&
             (block == 0 || peak(buf, kBlockSamples) > in_peak / 2);
    }
    printf("pcm_resample: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

/*
 * Checks the PCM halver and doubler, first for exact sample values and argument handling, then as
 * filters working on a tone. Both convert in place and take lengths in bytes, so the helpers size
 * the buffers and translate sample counts. The doubler carries its filter memory in an
 * upsample_state that must be initialised before the first block and passed on to the next. Its
 * output is compared with a 64-bit model of the same arithmetic, and its tone with the result of
 * sox where that is installed.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "basalt.h"

namespace {

using Samples = std::vector<int16_t>;

int bytes_of(size_t samples) { return static_cast<int>(samples * sizeof(int16_t)); }

TEST(PcmHalve, AveragesPairsTowardZero) {
    struct Case {
        Samples in, out;
    };
    // Halves are cut toward zero: -1 and -2 sum to -3 and give -1, where a shift would give -2.
    // Likewise 32767 and -32768 sum to -1 and give 0.
    const Case cases[] = {
        {{1, 3, -1, -2}, {2, -1}},
        {{32767, 32767, -32768, -32768}, {32767, -32768}},  // the sum is taken in 32 bits
        {{32767, -32768, -3, 2}, {0, 0}},
        {{5, 6, 7, 8, 9, 10}, {5, 7, 9}},
    };
    for (const Case &c : cases) {
        Samples buf = c.in;
        EXPECT_EQ(audio_pcm_half_downsample(buf.data(), bytes_of(buf.size())), bytes_of(c.out.size()));
        // The averages are packed at the front of the buffer, so only that part is compared.
        buf.resize(c.out.size());
        EXPECT_EQ(buf, c.out);
    }
}

TEST(PcmHalve, IncompletePairIsDropped) {
    struct Case {
        int bytes, result;
        Samples after;
    };
    const Samples untouched = {10, 20, 30, 40, 50};
    // Five bytes hold one full pair, so 10 and 20 become 15, the result is 2 bytes and the rest
    // stays as it was. Fewer than four bytes give 0, whereas zero or negative lengths below give
    // -1.
    const Case cases[] = {
        {1, 0, untouched},
        {3, 0, untouched},
        {5, 2, {15, 20, 30, 40, 50}},
        {7, 2, {15, 20, 30, 40, 50}},
        {10, 4, {15, 35, 30, 40, 50}},
    };
    for (const Case &c : cases) {
        Samples buf = untouched;
        EXPECT_EQ(audio_pcm_half_downsample(buf.data(), c.bytes), c.result) << c.bytes;
        EXPECT_EQ(buf, c.after) << c.bytes;
    }
    int16_t one = 7;
    EXPECT_EQ(audio_pcm_half_downsample(nullptr, 4), -1);
    EXPECT_EQ(audio_pcm_half_downsample(&one, 0), -1);
    EXPECT_EQ(audio_pcm_half_downsample(&one, -4), -1);
}

// The doubler's arithmetic done without any 32-bit limit: where the library
// agrees with it, no intermediate value wrapped.
struct WideDoubler {
    // Two independent filter chains: the first four values belong to one, the last four to the
    // other.
    int64_t s[8] = {};
    // Not plain division for negative values: one is added after the shift even when the value
    // divides exactly, so -16384 gives 0 and -16385 gives -1.
    static int64_t q(int64_t v) { return v < 0 ? (v >> 14) + 1 : v >> 14; }
    // Runs one sample through three sections, each using the previous input and output of its
    // stage. The state is overwritten only after all three are computed, because they need the old
    // values. The first section rounds by adding 8192, the other two use q, and the result drops
    // its 14 fraction bits before being clipped to 16 bits.
    static int16_t one(int64_t in, int64_t *st, int64_t c1, int64_t c2, int64_t c3) {
        const int64_t t1 = st[0] + c1 * ((in - st[1] + 8192) >> 14);
        const int64_t t2 = st[1] + c2 * q(t1 - st[2]);
        const int64_t t3 = st[2] + c3 * q(t2 - st[3]);
        st[0] = in, st[1] = t1, st[2] = t2, st[3] = t3;
        return static_cast<int16_t>(std::max<int64_t>(-32768, std::min<int64_t>(32767, t3 >> 14)));
    }
    Samples run(const Samples &in) {
        Samples out;
        for (int16_t x : in) {
            // The sample is scaled by 16384 with one whole unit added, so an input of 0 enters the
            // filters as 1. This is what makes silence settle at 1.
            const int64_t v = int64_t{x} * 16384 + 16384;
            // Each input yields two outputs, and the chain on the upper half of the state comes
            // first. Swapping the two calls would swap neighbouring samples.
            out.push_back(one(v, s + 4, 821, 6110, 12382));
            out.push_back(one(v, s, 3050, 9368, 15063));
        }
        return out;
    }
};

Samples doubled(const Samples &in, upsample_state *st) {
    // The buffer has room for the output, with the input in its first half, because the doubler
    // overwrites its input.
    Samples buf(in.size() * 2);
    std::copy(in.begin(), in.end(), buf.begin());
    EXPECT_EQ(audio_pcm_double_upsample(buf.data(), bytes_of(in.size()), st), bytes_of(buf.size()));
    return buf;
}

Samples doubled(const Samples &in) {
    upsample_state st;
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, sizeof st), 0);
    return doubled(in, &st);
}

TEST(PcmDouble, ZeroInputDriftsToPlusOne) {
    const Samples out = doubled(Samples(64, 0));
    EXPECT_NE(out, Samples(128, 0));
    EXPECT_EQ(out.front(), 0);
    // The first 16 outputs, from 8 input samples, are left for the filters to settle.
    for (size_t i = 16; i < out.size(); ++i)
        EXPECT_EQ(out[i], 1) << i;
}

TEST(PcmDouble, FullScaleSaturatesWithoutWrapping) {
    // Square waves at full scale drive the all-pass sections hardest.
    for (int half_period : {1, 2, 3, 4, 8, 200}) {
        SCOPED_TRACE("half period " + std::to_string(half_period));
        Samples in(2000);
        // Integer division numbers the runs, so even runs are at the top of the range and odd ones
        // at the bottom.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (i / half_period) % 2 ? -32768 : 32767;
        const Samples out = doubled(in);
        EXPECT_EQ(out, WideDoubler().run(in));
        if (half_period >= 2) {
            EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
            EXPECT_EQ(*std::min_element(out.begin(), out.end()), -32768);
        }
        if (half_period == 200) {  // long flat runs settle at the rails
            // Output 380 comes from input 190, near the end of the first positive run, and output
            // 780 from input 390 in the negative run after it. The added unit makes -32768 settle
            // near -32767, so the lower check allows either value.
            EXPECT_EQ(out[2 * 190], 32767);
            EXPECT_LE(out[2 * 390], -32767);
        }
    }
    std::mt19937 rng(7);
    Samples noise(4000);
    for (auto &x : noise)
        x = rng() % 2 ? 32767 : -32768;
    EXPECT_EQ(doubled(noise), WideDoubler().run(noise));
}

TEST(PcmDouble, TwoBlocksEqualOneBlock) {
    std::mt19937 rng(3);
    Samples in(1000);
    for (auto &x : in)
        x = static_cast<int16_t>(rng());
    const Samples whole = doubled(in);
    upsample_state st;
    audio_pcm_double_upsample_init(&st, sizeof st);
    // The same state serves both calls. With a fresh one for the second block, the outputs just
    // after sample 333 would start from silence and differ.
    Samples first = doubled(Samples(in.begin(), in.begin() + 333), &st);
    const Samples second = doubled(Samples(in.begin() + 333, in.end()), &st);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole);
}

TEST(PcmDouble, OddByteCountConvertsWholeSamples) {
    const Samples in = {1000, -2000, 3000};
    const Samples ref = doubled(in);
    Samples buf(8, 0);
    std::copy(in.begin(), in.end(), buf.begin());
    auto *raw = reinterpret_cast<unsigned char *>(buf.data());
    raw[6] = 0x55;  // the odd seventh byte
    upsample_state st;
    audio_pcm_double_upsample_init(&st, sizeof st);
    // The result is twice the byte count given, 14, although the three whole samples produce only
    // 12 bytes. The comparison therefore covers six samples.
    EXPECT_EQ(audio_pcm_double_upsample(buf.data(), 7, &st), 14);
    EXPECT_EQ(Samples(buf.begin(), buf.begin() + 6), ref);
}

TEST(PcmDouble, Arguments) {
    upsample_state st;
    int16_t buf[4] = {};
    EXPECT_EQ(audio_pcm_double_upsample_init(nullptr, 32), -1);
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, 0), -1);
    // Filled with a nonzero pattern, so the zeros checked below can only come from the init call.
    memset(&st, 0x7F, sizeof st);
    EXPECT_EQ(audio_pcm_double_upsample_init(&st, sizeof st), 0);
    for (int32_t w : st.s)
        EXPECT_EQ(w, 0);
    EXPECT_EQ(audio_pcm_double_upsample(nullptr, 4, &st), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, 0, &st), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, -2, &st), -1);
    EXPECT_EQ(audio_pcm_double_upsample(buf, 4, nullptr), -1);
    // This length is 1073741824, whose double is one more than INT_MAX. The call has to refuse it
    // before touching the samples, as buf holds only 8 bytes.
    EXPECT_EQ(audio_pcm_double_upsample(buf, INT_MAX / 2 + 1, &st), -1) << "twice that is no int";
}

// Amplitude of the frequency f (Hz) in x sampled at fs, over x[from..].
double amplitude(const Samples &x, size_t from, double f, double fs) {
    double re = 0, im = 0;
    for (size_t i = from; i < x.size(); ++i) {
        const double w = 2 * M_PI * f * static_cast<double>(i) / fs;
        re += x[i] * std::cos(w);
        im -= x[i] * std::sin(w);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(x.size() - from);
}

double db(double ratio) { return 20 * std::log10(ratio); }

// Frequency from rising zero crossings, interpolated between samples.
double crossing_frequency(const Samples &x, size_t from, double fs) {
    double first = -1, last = -1;
    int n = 0;
    for (size_t i = from + 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // A straight line between the two samples places the crossing: -100 followed by 300
            // crosses a quarter of the way along.
            const double t = static_cast<double>(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0)
                first = t;
            else
                ++n;
            last = t;
        }
    }
    // n counts the periods between the first and last crossing. With fewer than two crossings
    // there is no period to measure and the result is 0.
    return n > 0 ? fs * n / (last - first) : 0;
}

constexpr double kAmplitude = 10000;
// Doubling the rate of a 1 kHz tone sampled at 8 kHz leaves a mirror image at 7 kHz, which the
// filters must suppress.
constexpr int kInRate = 8000, kOutRate = 16000, kTone = 1000, kImage = kInRate - kTone;
constexpr size_t kSettle = 400;  // output samples skipped while the filters settle

Samples tone(size_t n) {
    Samples x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<int16_t>(std::lround(kAmplitude * std::sin(2 * M_PI * kTone * i / kInRate)));
    return x;
}

TEST(PcmSignal, DoubledToneKeepsFrequencyAndRejectsImage) {
    const Samples out = doubled(tone(4000));
    EXPECT_NEAR(crossing_frequency(out, kSettle, kOutRate), kTone, 1.0);
    const double pass = amplitude(out, kSettle, kTone, kOutRate);
    EXPECT_NEAR(db(pass / kAmplitude), 0, 0.1);
    // Minus 60 dB is a thousandth, so for an amplitude of 10000 the image must stay below about
    // 10.
    EXPECT_LT(db(amplitude(out, kSettle, kImage, kOutRate) / pass), -60);
    printf("1 kHz: %.2f dB, 7 kHz image: %.1f dB\n", db(pass / kAmplitude),
           db(amplitude(out, kSettle, kImage, kOutRate) / pass));

    // Halving the doubled stream gives back the tone at the original rate.
    Samples back = out;
    ASSERT_EQ(audio_pcm_half_downsample(back.data(), bytes_of(back.size())), bytes_of(back.size() / 2));
    back.resize(out.size() / 2);
    // Halving leaves half as many samples, so the stretch to skip is halved as well.
    EXPECT_NEAR(crossing_frequency(back, kSettle / 2, kInRate), kTone, 1.0);
}

// A private directory for the files handed to sox.
struct TempDir {
    std::string path;
    TempDir() {
        const char *base = getenv("TMPDIR");
        // mkdtemp replaces the X characters in place and creates the directory. If it fails, path
        // stays empty, which the test checks and which keeps the destructor from removing
        // anything.
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pcm_test.XXXXXX";
        if (mkdtemp(tmpl.data()))
            path = tmpl;
    }
    ~TempDir() {
        if (!path.empty())
            (void)system(("rm -rf '" + path + "'").c_str());
    }
};

bool have_sox() { return system("sox --version >/dev/null 2>&1") == 0; }

TEST(PcmSignal, DoublerMatchesSoxOnTone) {
    if (!have_sox())
        GTEST_SKIP() << "sox is not installed (scripts/packages/media.txt)";
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const Samples in = tone(4000);
    const std::string in_path = dir.path + "/in.raw", out_path = dir.path + "/out.raw";
    FILE *f = fopen(in_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(in.data(), sizeof(int16_t), in.size(), f), in.size());
    fclose(f);
    const std::string raw = " -t raw -e signed-integer -b 16 -c 1 ";
    // Raw files have no header, so the sample format is spelled out for both input and output. The
    // -D option turns dithering off, which would otherwise add noise to the reference.
    const std::string cmd = "sox -q -D" + raw + "-r 8000 '" + in_path + "'" + raw + "'" + out_path + "' rate 16000";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    Samples ref(in.size() * 2 + 64);
    f = fopen(out_path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ref.resize(fread(ref.data(), sizeof(int16_t), ref.size(), f));
    fclose(f);
    // Also keeps the subtraction of kSettle below from wrapping around, since both sizes are then
    // well above 400.
    ASSERT_GT(ref.size(), in.size());

    const Samples ours = doubled(in);
    const size_t end = std::min(ref.size(), ours.size()) - kSettle;  // sox fades the edges
    const Samples ours_mid(ours.begin(), ours.begin() + end), ref_mid(ref.begin(), ref.begin() + end);
    // Amplitude and frequency are compared instead of single samples, because the two filters may
    // delay the tone differently.
    const double ours_pass = amplitude(ours_mid, kSettle, kTone, kOutRate);
    const double ref_pass = amplitude(ref_mid, kSettle, kTone, kOutRate);
    EXPECT_NEAR(db(ours_pass / ref_pass), 0, 0.1);
    EXPECT_NEAR(crossing_frequency(ours_mid, kSettle, kOutRate), crossing_frequency(ref_mid, kSettle, kOutRate), 1.0);
    printf("sox: 1 kHz %.1f, 7 kHz image %.1f dB; ours: 1 kHz %.1f, 7 kHz image %.1f dB\n", ref_pass,
           db(amplitude(ref_mid, kSettle, kImage, kOutRate) / ref_pass), ours_pass,
           db(amplitude(ours_mid, kSettle, kImage, kOutRate) / ours_pass));
}

}  // namespace

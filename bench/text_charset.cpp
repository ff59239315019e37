// UTF-8 <-> GB2312 in characters per second beside glibc's iconv on the same
// text (a few KB of mixed Chinese and ASCII, as overlay lines), and crc16 /
// checksum throughput.
//
// The two-stage converters pass at most 127 characters per call, so the text
// is cut into overlay lines and both sides convert the same lines, one call
// each. The *_Whole cases convert the whole text in one go: the single-stage
// functions chained through a large UCS-2 buffer, and iconv in one call.
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "basalt.h"

namespace {

// Line-sized samples, the longest 43 bytes. A hex escape takes in any hex digits that follow it,
// so a sample must not put a digit or a letter A to F straight after an escaped character; here a
// space, a colon or another escape comes next.
const char *const kSamples[] = {
    "2026-12-31 \xE6\x98\x9F\xE6\x9C\x9F\xE5\x9B\x9B 12:34:56",
    "\xE5\x89\x8D\xE9\x97\xA8\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA Camera-01",
    "\xE7\xA7\xBB\xE5\x8A\xA8\xE4\xBE\xA6\xE6\xB5\x8B\xE6\x8A\xA5\xE8\xAD\xA6: zone 3 (x=1200, y=3400)",
    "\xE5\x8C\x97\xE4\xBA\xAC\xE5\xB8\x82\xE6\x9C\x9D\xE9\x98\xB3\xE5\x8C\xBA \xE4\xB8\x9C\xE5\x9B\x9B\xE7\x8E\xAF 88\xE5\x8F\xB7",
    "Temp 23.5C \xE6\xB9\xBF\xE5\xBA\xA6 45% \xE4\xBA\xBA\xE6\x95\xB0 12",
    "\xE5\xBD\x95\xE5\x83\x8F\xE4\xB8\xAD REC \xE2\x97\x8F \xE5\xAD\x98\xE5\x82\xA8\xE5\x8D\xA1\xE5\x89\xA9\xE4\xBD\x99 12.3GB",
};

struct Text {
    std::vector<std::string> utf8;    // lines
    std::vector<std::string> gb2312;  // the same lines
    std::string utf8_whole, gb2312_whole;
    // Characters in the lines alone. The whole texts add a space after each line, so the
    // whole-text cases count their own characters.
    long chars = 0;
};

// Converts all of in with a descriptor that the caller opened and can reuse, and returns just the
// bytes written.
std::string iconv_all(iconv_t cd, const std::string &in) {
    // Four output bytes per input byte is ample both ways: a two-byte GB2312 character grows to
    // three bytes at most in UTF-8.
    std::string out(in.size() * 4 + 16, '\0');
    char *src = const_cast<char *>(in.data());
    size_t sl = in.size();
    char *dst = &out[0];
    size_t dl = out.size();
    // With null buffers iconv only resets the descriptor to its initial state, so nothing carries
    // over from the previous string.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv(cd, &src, &sl, &dst, &dl);
    // iconv has lowered dl to the unused room. For 4 ASCII bytes the buffer is 32, dl ends at 28
    // and the string is cut to 4.
    out.resize(out.size() - dl);
    return out;
}

// Built on the first call and shared by the cases. They call it before their timing loops, so
// building it is not measured.
const Text &text() {
    static Text t = [] {
        Text t;
        iconv_t cd = iconv_open("GB2312", "UTF-8");
        // The size is tested only between full passes over the samples. One pass adds 208 bytes
        // with its spaces, so it stops after 20 passes at 4160 bytes, giving 120 lines.
        while (t.utf8_whole.size() < 4096) {
            for (const char *s : kSamples) {
                t.utf8.emplace_back(s);
                t.gb2312.push_back(iconv_all(cd, s));
                t.utf8_whole += s;
                t.utf8_whole += ' ';
                t.chars += charsetUTF8StringLen(s);
            }
        }
        t.gb2312_whole = iconv_all(cd, t.utf8_whole);
        iconv_close(cd);
        return t;
    }();
    return t;
}

// Takes the characters of one iteration, since this counter kind multiplies by the iteration count
// before dividing by time: 2,000 characters over 1,000 iterations in half a second show as 4
// million per second.
void set_rate(benchmark::State &state, long chars) {
    state.counters["chars/s"] =
        benchmark::Counter(static_cast<double>(chars), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Utf8ToGb2312_Basalt(benchmark::State &state) {
    const Text &t = text();
    char out[512];
    for (auto _ : state)
        for (const std::string &s : t.utf8)
            benchmark::DoNotOptimize(charsetUTF8ToGB2312String(out, sizeof out, s.c_str(), s.size()));
    set_rate(state, t.chars);
}

// Converts each line with one iconv() call, as the basalt side does.
void iconv_lines(benchmark::State &state, const char *to, const char *from,
                 const std::vector<std::string> &lines) {
    // Opened once, outside the loop, so that looking up the converter is not part of the figure.
    iconv_t cd = iconv_open(to, from);
    char out[512];
    for (auto _ : state)
        for (const std::string &s : lines) {
            // iconv advances both pointers and lowers both sizes, so all four are set afresh for
            // each line. The cast only satisfies its signature; the input is not written.
            char *src = const_cast<char *>(s.data());
            size_t sl = s.size();
            char *dst = out;
            size_t dl = sizeof out;
            benchmark::DoNotOptimize(iconv(cd, &src, &sl, &dst, &dl));
        }
    iconv_close(cd);
    // The rate uses the count of the shared text, so lines has to be one of its two line vectors.
    set_rate(state, text().chars);
}

// Converts the whole text with one iconv() call.
void iconv_whole(benchmark::State &state, const char *to, const char *from, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    // Room for either direction: the largest growth is from two bytes to three.
    std::vector<char> out(in.size() * 2 + 1);
    for (auto _ : state) {
        char *src = const_cast<char *>(in.data());
        size_t sl = in.size();
        char *dst = out.data();
        size_t dl = out.size();
        benchmark::DoNotOptimize(iconv(cd, &src, &sl, &dst, &dl));
    }
    iconv_close(cd);
    // Counted from the UTF-8 whole text for both directions, because it holds the same characters
    // as the GB2312 one.
    set_rate(state, charsetUTF8StringLen(text().utf8_whole.c_str()));
}

void BM_Utf8ToGb2312_Iconv(benchmark::State &state) { iconv_lines(state, "GB2312", "UTF-8", text().utf8); }

void BM_Gb2312ToUtf8_Basalt(benchmark::State &state) {
    const Text &t = text();
    char out[512];
    for (auto _ : state)
        for (const std::string &s : t.gb2312)
            benchmark::DoNotOptimize(charsetGB2312ToUTF8String(out, sizeof out, s.data(), s.size()));
    set_rate(state, t.chars);
}

void BM_Gb2312ToUtf8_Iconv(benchmark::State &state) { iconv_lines(state, "UTF-8", "GB2312", text().gb2312); }

void BM_Utf8ToGb2312_Whole_Basalt(benchmark::State &state) {
    const Text &t = text();
    // ASCII is the worst case for UCS-2, one byte becoming two, and the extra 2 leave room for a
    // terminator. GB2312 text is never longer than its UTF-8 form, so the input size plus one is
    // enough for out.
    std::vector<char> ucs2(t.utf8_whole.size() * 2 + 2), out(t.utf8_whole.size() + 1);
    for (auto _ : state) {
        charsetUTF8ToUCS2String(ucs2.data(), ucs2.size(), t.utf8_whole.c_str(), t.utf8_whole.size());
        // This stage gets no length, unlike charsetUCS2ToUTF8String in the reverse case, which is
        // handed the first stage's result.
        benchmark::DoNotOptimize(charsetUCS2ToGB2312String(out.data(), out.size(), ucs2.data()));
    }
    set_rate(state, charsetUTF8StringLen(t.utf8_whole.c_str()));
}

void BM_Utf8ToGb2312_Whole_Iconv(benchmark::State &state) {
    iconv_whole(state, "GB2312", "UTF-8", text().utf8_whole);
}

void BM_Gb2312ToUtf8_Whole_Basalt(benchmark::State &state) {
    const Text &t = text();
    // The result is the UTF-8 text again, so out is sized from that and not from the shorter
    // GB2312 input.
    std::vector<char> ucs2(t.gb2312_whole.size() * 2 + 2), out(t.utf8_whole.size() + 1);
    for (auto _ : state) {
        int n = charsetGB2312ToUCS2String(ucs2.data(), ucs2.size(), t.gb2312_whole.data(), t.gb2312_whole.size());
        benchmark::DoNotOptimize(charsetUCS2ToUTF8String(out.data(), out.size(), ucs2.data(), n));
    }
    set_rate(state, charsetUTF8StringLen(t.utf8_whole.c_str()));
}

void BM_Gb2312ToUtf8_Whole_Iconv(benchmark::State &state) {
    iconv_whole(state, "UTF-8", "GB2312", text().gb2312_whole);
}

// The reverse index against the plain search of gUCS2Table it replaces.
void BM_Ucs2ToGb2312_LinearSearch(benchmark::State &state) {
    const Text &t = text();
    std::vector<char> ucs2(t.utf8_whole.size() * 2 + 2);
    int n = charsetUTF8ToUCS2String(ucs2.data(), ucs2.size(), t.utf8_whole.c_str(), t.utf8_whole.size());
    // n is taken as a byte count that includes the two-byte terminator: 6 bytes make 3 units, less
    // one is 2 characters.
    std::vector<uint16_t> units(n / 2 - 1);
    // Copied into real 16-bit units, as reading the char buffer through a uint16_t pointer would
    // break the aliasing rules.
    memcpy(units.data(), ucs2.data(), units.size() * 2);
    for (auto _ : state)
        for (uint16_t u : units) {
            // ASCII needs no table, so those units cost almost nothing but still count in the
            // rate, as they do in the index case.
            if (u < 0x80)
                continue;
            int j = 0;
            // A character that is not in the table leaves j at CHARSET_GB2312_CHARS.
            while (j < CHARSET_GB2312_CHARS && gUCS2Table[j] != u)
                ++j;
            int k = 0;
            // Finds the first used row whose last index reaches j, passing over rows marked
            // 0xFFFF. This needs the last values to rise from row to row.
            while (k < CHARSET_GB2312_ROWS && !(gSectionTable[k].first != 0xFFFF && j <= gSectionTable[k].last))
                ++k;
            // k depends on j, so keeping k alive stops the compiler from dropping either search.
            benchmark::DoNotOptimize(k);
        }
    set_rate(state, units.size());
}

void BM_Ucs2ToGb2312_Index(benchmark::State &state) {
    const Text &t = text();
    std::vector<char> ucs2(t.utf8_whole.size() * 2 + 2), out(t.utf8_whole.size() + 1);
    int n = charsetUTF8ToUCS2String(ucs2.data(), ucs2.size(), t.utf8_whole.c_str(), t.utf8_whole.size());
    // Only the second stage is timed; the UCS-2 text is prepared once above. Unlike the search
    // case, this one also writes the converted text.
    for (auto _ : state)
        benchmark::DoNotOptimize(charsetUCS2ToGB2312String(out.data(), out.size(), ucs2.data()));
    set_rate(state, n / 2 - 1);
}

// Repeatable bytes: 7, 138, then 269 cut to 13. As 131 is odd, each run of 256 bytes holds every
// value once.
std::vector<unsigned char> payload(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

void BM_Crc16(benchmark::State &state) {
    std::vector<unsigned char> v = payload(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(v.data(), v.size()));
    // Takes the total over all iterations, unlike set_rate, which takes the amount for one.
    state.SetBytesProcessed(state.iterations() * v.size());
}

void BM_Checksum(benchmark::State &state) {
    std::vector<unsigned char> v = payload(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(checksum(v.data(), v.size()));
    state.SetBytesProcessed(state.iterations() * v.size());
}

}  // namespace

BENCHMARK(BM_Utf8ToGb2312_Basalt);
BENCHMARK(BM_Utf8ToGb2312_Iconv);
BENCHMARK(BM_Gb2312ToUtf8_Basalt);
BENCHMARK(BM_Gb2312ToUtf8_Iconv);
BENCHMARK(BM_Utf8ToGb2312_Whole_Basalt);
BENCHMARK(BM_Utf8ToGb2312_Whole_Iconv);
BENCHMARK(BM_Gb2312ToUtf8_Whole_Basalt);
BENCHMARK(BM_Gb2312ToUtf8_Whole_Iconv);
BENCHMARK(BM_Ucs2ToGb2312_LinearSearch);
BENCHMARK(BM_Ucs2ToGb2312_Index);
BENCHMARK(BM_Crc16)->Arg(1500)->Arg(64 << 10);
BENCHMARK(BM_Checksum)->Arg(1500)->Arg(64 << 10);

BENCHMARK_MAIN();

// Message format: the 20-byte header, the CRC-32/BZIP2 trailer and packing.
//
// The CRC covers the whole message with the CRC field itself zero; the field
// sits right after the payload and is in general unaligned, so it is only
// ever touched through memcpy.
#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define DMS_CRC_CLMUL 1
#endif

#include "dms_internal.h"
// The libraries share one header-only table builder.
#include "../../basalt/src/constexpr_table.h"

namespace {

constexpr uint32_t kCrcPoly = 0x04C11DB7u;

// Built by the compiler: no first-use initialisation, no race between the
// first threads that seal messages. Row 0 is the classic byte-at-a-time
// table (entry i is i in the top byte run through eight shift-and-XOR
// steps); row k advances row 0 by k more zero bytes, so sixteen bytes fold
// in with sixteen independent lookups (same CRC, several times faster on the
// 8 KiB messages).
constexpr unsigned kSlice = 16;
constexpr unsigned kRow = 256;

// i in the top byte run through the given number of shift-and-XOR steps.
constexpr uint32_t crc_bit_steps(uint32_t c, int steps) {
    return steps == 0 ? c : crc_bit_steps((c & 0x80000000u) ? (c << 1) ^ kCrcPoly : c << 1, steps - 1);
}
constexpr uint32_t crc_row0(uint32_t i) { return crc_bit_steps(i << 24, 8); }
// A register advanced by one zero byte.
constexpr uint32_t crc_zero_byte(uint32_t c) { return (c << 8) ^ crc_row0(c >> 24); }
// Entry i of row k: entry i of row k - 1 advanced by one zero byte.
constexpr uint32_t crc_entry(unsigned k, uint32_t i) {
    return k == 0 ? crc_row0(i) : crc_zero_byte(crc_entry(k - 1, i));
}
constexpr uint32_t crc_flat_entry(unsigned j) { return crc_entry(j / kRow, j % kRow); }

// The kSlice rows one after the other: row k starts at k * kRow.
constexpr basalt::Table<uint32_t, kSlice * kRow> kCrc =
    basalt::make_table<uint32_t, kSlice * kRow, crc_flat_entry>();

inline constexpr uint32_t crc_table(unsigned k, unsigned i) { return kCrc[k * kRow + i]; }

constexpr uint32_t crc_step(uint32_t crc, uint8_t byte) {
    return crc_table(0, (crc >> 24) ^ byte) ^ (crc << 8);
}

constexpr uint32_t kCrcInit = 0xFFFFFFFFu;

constexpr uint32_t crc_over(uint32_t crc, const char *s, size_t n) {
    return n == 0 ? crc : crc_over(crc_step(crc, static_cast<uint8_t>(s[0])), s + 1, n - 1);
}
constexpr uint32_t crc_of(const char *s, size_t n) { return ~crc_over(kCrcInit, s, n); }
static_assert(crc_of("123456789", 9) == 0xFC891918u, "CRC-32/BZIP2 check value");

uint32_t load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Re-addressing. The CRC is linear: two messages of one length that differ
// only in the destination field have CRCs that differ by the register the
// difference alone would leave, that is the difference (a polynomial, its
// first byte highest) times x^(8m) modulo the CRC polynomial, m being the
// number of bytes from the field to the end of the message (the field's own
// four bytes stand for the register's x^32). So a new destination costs a
// few multiplications whatever the payload length.

// a * b modulo the CRC polynomial, bit 31 the highest power as in the
// register.
constexpr uint32_t gf_mul_from(uint32_t r, uint32_t a, uint32_t b, int i) {
    return i < 0 ? r
                 : gf_mul_from((((r & 0x80000000u) ? (r << 1) ^ kCrcPoly : r << 1)) ^
                                   (((a >> i) & 1) ? b : 0),
                               a, b, i - 1);
}
constexpr uint32_t gf_mul(uint32_t a, uint32_t b) { return gf_mul_from(0, a, b, 31); }

// x^(8 * v * 16^d) for every hex digit position d of a byte count and every
// digit value v: entry d * 16 + v.
constexpr unsigned kShiftDigits = 4;
constexpr unsigned kDigitValues = 16;
static_assert(DMS_MAX_MSG_LEN < (1u << (4 * kShiftDigits)), "byte counts fit the digits");

constexpr uint32_t gf_pow(uint32_t base, unsigned v) {
    return v == 0 ? 1 : gf_mul(gf_pow(base, v - 1), base);
}
// x^(8 * 16^d): one byte, then sixteen times the digit below.
constexpr uint32_t digit_base(unsigned d) {
    return d == 0 ? 1u << 8 : gf_mul(gf_pow(digit_base(d - 1), kDigitValues - 1), digit_base(d - 1));
}
constexpr uint32_t shift_entry(unsigned j) {
    return gf_pow(digit_base(j / kDigitValues), j % kDigitValues);
}

constexpr basalt::Table<uint32_t, kShiftDigits * kDigitValues> kShift =
    basalt::make_table<uint32_t, kShiftDigits * kDigitValues, shift_entry>();

constexpr size_t kDstOffset = offsetof(dms_msg_hdr, dst);

// x^(8m) modulo the polynomial: what m more bytes do to a register.
uint32_t x_pow_bytes(uint32_t m) {
    uint32_t f = 1;
    for (unsigned d = 0; d < kShiftDigits; ++d, m >>= 4)
        if (m & 0xF)
            f = gf_mul(f, kShift[d * kDigitValues + (m & 0xF)]);
    return f;
}


// The table terms of bytes I to N - 1 of an N-byte slice at p: byte i goes
// through row N - 1 - i, which advances it past the bytes after it.
template <unsigned N, unsigned I>
struct SliceTerms {
    static uint32_t of(const uint8_t *p) {
        return crc_table(N - 1 - I, p[I]) ^ SliceTerms<N, I + 1>::of(p);
    }
};
template <unsigned N>
struct SliceTerms<N, N> {
    static uint32_t of(const uint8_t *) { return 0; }
};

// The register after N more bytes at p (4 <= N <= kSlice): the register
// meets the first four bytes, and every byte takes one lookup of its own,
// all of them independent.
template <unsigned N>
inline uint32_t crc_slice(uint32_t crc, const uint8_t *p) {
    static_assert(N >= 4 && N <= kSlice, "a slice covers the register and fits the rows");
    crc ^= load_be32(p);
    return crc_table(N - 1, crc >> 24) ^ crc_table(N - 2, (crc >> 16) & 0xFF) ^
           crc_table(N - 3, (crc >> 8) & 0xFF) ^ crc_table(N - 4, crc & 0xFF) ^
           SliceTerms<N, 4>::of(p);
}

inline uint32_t crc_block(uint32_t crc, const uint8_t *p) { return crc_slice<kSlice>(crc, p); }

// The register after n more bytes at p, through the tables: sixteen bytes
// at a time, a tail of eight and of four in one step each, the last three
// bytes one by one.
uint32_t crc_run_tables(uint32_t crc, const uint8_t *p, size_t n) {
    for (; n >= kSlice; p += kSlice, n -= kSlice)
        crc = crc_block(crc, p);
    if (n >= 8) {
        crc = crc_slice<8>(crc, p);
        p += 8;
        n -= 8;
    }
    if (n >= 4) {
        crc = crc_slice<4>(crc, p);
        p += 4;
        n -= 4;
    }
    for (; n; ++p, --n)
        crc = crc_step(crc, *p);
    return crc;
}

#ifdef DMS_CRC_CLMUL
// Carry-less multiplication folds 64 bytes per step where the processor has
// it. The bytes are read as one long polynomial, first byte highest. Each
// 128-bit lane A = H x^64 + L is moved d bits further along as
// H (x^(d+64) mod P) + L (x^d mod P): two 64 x 32-bit products of at most
// 95 bits, which stay congruent to A x^d and fit the lane. Folding keeps
// every lane congruent to the bytes it has taken in, so the tables finish
// on the final lane's sixteen bytes and the tail. The register enters as
// the first four bytes' XOR: a register r before bytes b is a zero register
// before b with r added to its first 32 bits.

// x^n modulo the polynomial, as a register value: x^(n/2) x^(n - n/2), so
// the compiler's recursion stays shallow.
constexpr uint32_t x_pow32(unsigned n) {
    return n <= 8 ? crc_bit_steps(1, static_cast<int>(n)) : gf_mul(x_pow32(n / 2), x_pow32(n - n / 2));
}
constexpr uint64_t x_pow(unsigned n) { return x_pow32(n); }
static_assert(x_pow32(32) == kCrcPoly && x_pow32(200) == crc_bit_steps(1, 200) &&
                  x_pow32(301) == crc_bit_steps(1, 301) && x_pow32(256) == gf_pow(digit_base(1), 2),
              "x^n by halves is x^n step by step");

constexpr size_t kLane = 16;
constexpr size_t kStride = 4 * kLane;  // four lanes
// The lanes need one stride to start with; from there on they beat the
// tables (a 64-byte payload's 88-byte message: 1.5 times as fast here).
constexpr size_t kClmulMin = kStride;

// Memory order to polynomial order and back: the first byte highest.
__attribute__((target("pclmul,ssse3"))) inline __m128i byte_reversed(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i load_lane(const uint8_t *p) {
    return byte_reversed(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00));
}

__attribute__((target("pclmul,ssse3"))) uint32_t crc_finish_lanes(__m128i a0, __m128i a1,
                                                                  __m128i a2, __m128i a3,
                                                                  const uint8_t *p, size_t n);

__attribute__((target("pclmul,ssse3"))) uint32_t crc_run_clmul(uint32_t crc, const uint8_t *p,
                                                               size_t n) {
    // Four named lanes rather than an array: the compiler keeps them in
    // registers, and the four products of a step overlap.
    __m128i a0 = _mm_xor_si128(load_lane(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i a1 = load_lane(p + kLane);
    __m128i a2 = load_lane(p + 2 * kLane);
    __m128i a3 = load_lane(p + 3 * kLane);
    return crc_finish_lanes(a0, a1, a2, a3, p + kStride, n - kStride);
}

// Four lanes that hold every byte before p, and n more bytes at p: the
// lanes take in whole strides, fold into one, which takes in whole lanes;
// the tables do the rest.
__attribute__((target("pclmul,ssse3"))) uint32_t crc_finish_lanes(__m128i a0, __m128i a1,
                                                                  __m128i a2, __m128i a3,
                                                                  const uint8_t *p, size_t n) {
    const __m128i by_lane = _mm_set_epi64x(x_pow(8 * kLane + 64), x_pow(8 * kLane));
    const __m128i by_stride = _mm_set_epi64x(x_pow(8 * kStride + 64), x_pow(8 * kStride));
    for (; n >= kStride; p += kStride, n -= kStride) {
        a0 = _mm_xor_si128(fold(a0, by_stride), load_lane(p));
        a1 = _mm_xor_si128(fold(a1, by_stride), load_lane(p + kLane));
        a2 = _mm_xor_si128(fold(a2, by_stride), load_lane(p + 2 * kLane));
        a3 = _mm_xor_si128(fold(a3, by_stride), load_lane(p + 3 * kLane));
    }
    __m128i acc = _mm_xor_si128(fold(a0, by_lane), a1);
    acc = _mm_xor_si128(fold(acc, by_lane), a2);
    acc = _mm_xor_si128(fold(acc, by_lane), a3);
    for (; n >= kLane; p += kLane, n -= kLane)
        acc = _mm_xor_si128(fold(acc, by_lane), load_lane(p));
    alignas(16) uint8_t last[kLane];
    _mm_store_si128(reinterpret_cast<__m128i *>(last), byte_reversed(acc));
    return crc_run_tables(crc_run_tables(0, last, kLane), p, n);
}

// Where the processor multiplies two pairs at once (256-bit registers),
// eight lanes in four registers take two strides per step, twice the
// products in flight of the four lanes alone; they then fold into those
// four, lane i into lane i + 4, one stride apart.
constexpr size_t kWide = 2 * kStride;
// One wide step to start with and one more to be worth setting up.
constexpr size_t kWideMin = 2 * kWide;

#define DMS_WIDE_TARGET __attribute__((target("pclmul,ssse3,avx2,vpclmulqdq")))

DMS_WIDE_TARGET inline __m256i load_lanes2(const uint8_t *p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    // Byte order reversed within each 128-bit lane.
    return _mm256_shuffle_epi8(v, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                  14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                  12, 13, 14, 15));
}

DMS_WIDE_TARGET inline __m256i fold2(__m256i a, __m256i k) {
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x11),
                            _mm256_clmulepi64_epi128(a, k, 0x00));
}

DMS_WIDE_TARGET uint32_t crc_run_wide(uint32_t crc, const uint8_t *p, size_t n) {
    const __m256i by_wide = _mm256_set_epi64x(x_pow(8 * kWide + 64), x_pow(8 * kWide),
                                              x_pow(8 * kWide + 64), x_pow(8 * kWide));
    const __m128i by_stride = _mm_set_epi64x(x_pow(8 * kStride + 64), x_pow(8 * kStride));
    // Register k holds lanes 2k (low half) and 2k + 1 (high half).
    __m256i w0 = _mm256_xor_si256(load_lanes2(p),
                                  _mm256_set_epi32(0, 0, 0, 0, static_cast<int>(crc), 0, 0, 0));
    __m256i w1 = load_lanes2(p + 2 * kLane);
    __m256i w2 = load_lanes2(p + 4 * kLane);
    __m256i w3 = load_lanes2(p + 6 * kLane);
    for (p += kWide, n -= kWide; n >= kWide; p += kWide, n -= kWide) {
        w0 = _mm256_xor_si256(fold2(w0, by_wide), load_lanes2(p));
        w1 = _mm256_xor_si256(fold2(w1, by_wide), load_lanes2(p + 2 * kLane));
        w2 = _mm256_xor_si256(fold2(w2, by_wide), load_lanes2(p + 4 * kLane));
        w3 = _mm256_xor_si256(fold2(w3, by_wide), load_lanes2(p + 6 * kLane));
    }
    __m128i a0 = _mm_xor_si128(fold(_mm256_castsi256_si128(w0), by_stride),
                               _mm256_castsi256_si128(w2));
    __m128i a1 = _mm_xor_si128(fold(_mm256_extracti128_si256(w0, 1), by_stride),
                               _mm256_extracti128_si256(w2, 1));
    __m128i a2 = _mm_xor_si128(fold(_mm256_castsi256_si128(w1), by_stride),
                               _mm256_castsi256_si128(w3));
    __m128i a3 = _mm_xor_si128(fold(_mm256_extracti128_si256(w1, 1), by_stride),
                               _mm256_extracti128_si256(w3, 1));
    return crc_finish_lanes(a0, a1, a2, a3, p, n);
}

// Tests turn the fast paths off to compare them with the tables.
std::atomic<bool> g_clmul_allowed{true};

bool clmul_usable() {
    return g_clmul_allowed.load(std::memory_order_relaxed) && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("ssse3");
}

bool wide_usable() {
    return __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
}
#endif

// The register after n more bytes at p.
uint32_t crc_run(uint32_t crc, const uint8_t *p, size_t n) {
#ifdef DMS_CRC_CLMUL
    if (n >= kClmulMin && clmul_usable())
        return n >= kWideMin && wide_usable() ? crc_run_wide(crc, p, n) : crc_run_clmul(crc, p, n);
#endif
    return crc_run_tables(crc, p, n);
}

dms_msg_hdr read_hdr(const void *msg) {
    dms_msg_hdr h;
    memcpy(&h, msg, sizeof h);
    return h;
}

uint8_t *crc_field(void *msg, uint32_t payload_len) {
    return static_cast<uint8_t *>(msg) + DMS_HDR_LEN + payload_len;
}

// CRC over the message with its CRC field zeroed; the field is left zero.
uint32_t crc_with_zero_field(void *msg, uint32_t payload_len) {
    memset(crc_field(msg, payload_len), 0, DMS_CRC_LEN);
    return dms_crc32(msg, DMS_MSG_LEN(payload_len));
}

}  // namespace

extern "C" {

uint32_t dms_crc32(const void *data, size_t len) {
    return ~crc_run(kCrcInit, static_cast<const uint8_t *>(data), len);
}

int dms_crc_allow_fast_path(int allow) {
#ifdef DMS_CRC_CLMUL
    g_clmul_allowed.store(allow != 0, std::memory_order_relaxed);
    return clmul_usable();
#else
    (void)allow;
    return 0;
#endif
}

uint32_t dms_crc_readdress_factor(uint32_t msg_len) { return x_pow_bytes(msg_len - kDstOffset); }

// msg holds a sealed message; factor is dms_crc_readdress_factor of its
// length.
void dms_msg_readdress(void *msg, uint32_t dst, uint32_t factor) {
    uint8_t *bytes = static_cast<uint8_t *>(msg);
    uint8_t field[sizeof dst];
    memcpy(field, &dst, sizeof dst);
    uint8_t diff[sizeof dst];
    for (size_t i = 0; i < sizeof dst; ++i)
        diff[i] = bytes[kDstOffset + i] ^ field[i];
    memcpy(bytes + kDstOffset, field, sizeof dst);
    uint8_t *trailer = crc_field(msg, read_hdr(msg).msg_len);
    uint32_t crc;
    memcpy(&crc, trailer, sizeof crc);
    crc ^= gf_mul(load_be32(diff), factor);
    memcpy(trailer, &crc, sizeof crc);
}

DMS_API int dms_msg_build_header(void *msg, uint32_t src, uint32_t dst, uint32_t mid,
                                 uint32_t payload_len) {
    if (!msg)
        return DMS_ERR_PARAM;
    dms_msg_hdr h = read_hdr(msg);  // keeps the reserved bytes as they are
    h.magic = DMS_MAGIC;
    h.version = DMS_VERSION;
    h.src = src;
    h.dst = dst;
    h.mid = static_cast<uint16_t>(mid);
    h.msg_len = static_cast<uint16_t>(payload_len);
    memcpy(msg, &h, sizeof h);
    return 0;
}

DMS_API int dms_msg_set_crc(void *msg) {
    // A length beyond the largest payload would seal memory past any buffer.
    if (!msg || read_hdr(msg).msg_len > DMS_MAX_PAYLOAD) {
        DMS_PRINT("message unprepared for calculate crc\n");
        return DMS_ERR_PARAM;
    }
    uint32_t len = read_hdr(msg).msg_len;
    uint32_t crc = crc_with_zero_field(msg, len);
    memcpy(crc_field(msg, len), &crc, DMS_CRC_LEN);
    return 0;
}

DMS_API int dms_msg_sanity_check(void *msg, uint32_t recv_len) {
    if (!msg)
        return DMS_ERR_PARAM;
    if (recv_len < DMS_HDR_LEN) {  // not even a header to look at
        DMS_PRINT("receive message with wrong length\n");
        return DMS_ERR_LENGTH;
    }
    dms_msg_hdr h = read_hdr(msg);
    if (h.magic != DMS_MAGIC) {
        DMS_PRINT("receive message with wrong magic number\n");
        return DMS_ERR_FORMAT;
    }
    if (h.version != DMS_VERSION) {
        DMS_PRINT("receive message with wrong dms version\n");
        return DMS_ERR_FORMAT;
    }
    if (DMS_MSG_LEN(static_cast<uint32_t>(h.msg_len)) != recv_len) {
        DMS_PRINT("receive message with wrong length\n");
        DMS_PRINT("hdr->msg_len[%u]; DMS_MSG_LEN(hdr->msg_len)[%u];recv_msg_len[%u]\n",
                  static_cast<unsigned>(h.msg_len), static_cast<unsigned>(DMS_MSG_LEN(h.msg_len)),
                  static_cast<unsigned>(recv_len));
        return DMS_ERR_LENGTH;
    }
    uint8_t saved[DMS_CRC_LEN];
    memcpy(saved, crc_field(msg, h.msg_len), DMS_CRC_LEN);
    uint32_t crc = crc_with_zero_field(msg, h.msg_len);
    memcpy(crc_field(msg, h.msg_len), saved, DMS_CRC_LEN);
    if (memcmp(&crc, saved, DMS_CRC_LEN) != 0) {
        DMS_PRINT("receive message with wrong CRC\n");
        return DMS_ERR_CRC;
    }
    return 0;
}

// The mid travels in 16 bits: a larger one would reach another mid's
// callbacks, so it is refused like any other impossible parameter.
int dms_pack_msg(void *buf, uint32_t src, uint32_t mid, const void *payload, uint32_t len,
                 uint32_t dst) {
    if (!buf || len > DMS_MAX_PAYLOAD || mid > UINT16_MAX) {
        DMS_PRINT("params sanity check failed\n");
        return DMS_ERR_PARAM;
    }
    if (!payload)
        len = 0;
    dms_msg_hdr h = read_hdr(buf);
    bool same_message = h.magic == DMS_MAGIC && h.version == DMS_VERSION && h.mid == mid &&
                        h.msg_len == len && h.src == src;
    if (same_message) {
        h.dst = dst;  // re-addressing: the payload is already in place
        memcpy(buf, &h, sizeof h);
    } else {
        int rc = dms_msg_build_header(buf, src, dst, mid, len);
        if (rc != 0)
            return rc;
        if (len)
            memcpy(static_cast<uint8_t *>(buf) + DMS_HDR_LEN, payload, len);
    }
    return dms_msg_set_crc(buf);
}

}  // extern "C"

// Message format: the 20-byte header, the CRC-32/BZIP2 trailer and packing.
//
// The CRC covers the whole message with the CRC field itself zero; the field
// sits right after the payload and is in general unaligned, so it is only
// ever touched through memcpy.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define DMS_CRC_CLMUL 1
#endif

#include "dms_internal.h"

namespace {

constexpr uint32_t kCrcPoly = 0x04C11DB7u;

// Built by the compiler: no first-use initialisation, no race between the
// first threads that seal messages. Row 0 is the classic byte-at-a-time
// table (entry i is i in the top byte run through eight shift-and-XOR
// steps); row k advances row 0 by k more zero bytes, so sixteen bytes fold
// in with sixteen independent lookups (same CRC, several times faster on the
// 8 KiB messages).
constexpr size_t kSlice = 16;
using CrcTables = std::array<std::array<uint32_t, 256>, kSlice>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) ? (c << 1) ^ kCrcPoly : c << 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < t.size(); ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

constexpr uint32_t crc_step(uint32_t crc, uint8_t byte) {
    return kCrc[0][(crc >> 24) ^ byte] ^ (crc << 8);
}

constexpr uint32_t kCrcInit = 0xFFFFFFFFu;

constexpr uint32_t crc_of(const char *s, size_t n) {
    uint32_t crc = kCrcInit;
    for (size_t i = 0; i < n; ++i)
        crc = crc_step(crc, static_cast<uint8_t>(s[i]));
    return ~crc;
}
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
constexpr uint32_t gf_mul(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int i = 31; i >= 0; --i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : r << 1;
        if ((a >> i) & 1)
            r ^= b;
    }
    return r;
}

// x^(8 * v * 16^d) for every hex digit position d of a byte count and every
// digit value v.
constexpr size_t kShiftDigits = 4;
using ShiftTables = std::array<std::array<uint32_t, 16>, kShiftDigits>;
static_assert(DMS_MAX_MSG_LEN < (1u << (4 * kShiftDigits)), "byte counts fit the digits");

constexpr ShiftTables make_shift_tables() {
    ShiftTables t{};
    uint32_t base = 1u << 8;  // x^8: one byte
    for (size_t d = 0; d < kShiftDigits; ++d) {
        t[d][0] = 1;
        for (size_t v = 1; v < 16; ++v)
            t[d][v] = gf_mul(t[d][v - 1], base);
        base = gf_mul(t[d][15], base);  // x^(8 * 16^(d + 1))
    }
    return t;
}

constexpr ShiftTables kShift = make_shift_tables();

constexpr size_t kDstOffset = offsetof(dms_msg_hdr, dst);

// x^(8m) modulo the polynomial: what m more bytes do to a register.
uint32_t x_pow_bytes(uint32_t m) {
    uint32_t f = 1;
    for (size_t d = 0; d < kShiftDigits; ++d, m >>= 4)
        if (m & 0xF)
            f = gf_mul(f, kShift[d][m & 0xF]);
    return f;
}


// The register after sixteen more bytes at p.
inline uint32_t crc_block(uint32_t crc, const uint8_t *p) {
    crc ^= load_be32(p);
    return kCrc[15][crc >> 24] ^ kCrc[14][(crc >> 16) & 0xFF] ^ kCrc[13][(crc >> 8) & 0xFF] ^
           kCrc[12][crc & 0xFF] ^ kCrc[11][p[4]] ^ kCrc[10][p[5]] ^ kCrc[9][p[6]] ^
           kCrc[8][p[7]] ^ kCrc[7][p[8]] ^ kCrc[6][p[9]] ^ kCrc[5][p[10]] ^ kCrc[4][p[11]] ^
           kCrc[3][p[12]] ^ kCrc[2][p[13]] ^ kCrc[1][p[14]] ^ kCrc[0][p[15]];
}

// The register after n more bytes at p, through the tables.
uint32_t crc_run_tables(uint32_t crc, const uint8_t *p, size_t n) {
    for (; n >= kSlice; p += kSlice, n -= kSlice)
        crc = crc_block(crc, p);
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

// x^n modulo the polynomial, as a register value.
constexpr uint64_t x_pow(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i)
        r = (r & 0x80000000u) ? (r << 1) ^ kCrcPoly : r << 1;
    return r;
}

constexpr size_t kLane = 16;
constexpr size_t kStride = 4 * kLane;  // four lanes
// Below this the tables are as fast as setting up the lanes.
constexpr size_t kClmulMin = 2 * kStride;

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

__attribute__((target("pclmul,ssse3"))) uint32_t crc_run_clmul(uint32_t crc, const uint8_t *p,
                                                               size_t n) {
    const __m128i by_lane = _mm_set_epi64x(x_pow(8 * kLane + 64), x_pow(8 * kLane));
    const __m128i by_stride = _mm_set_epi64x(x_pow(8 * kStride + 64), x_pow(8 * kStride));
    // Four named lanes rather than an array: the compiler keeps them in
    // registers, and the four products of a step overlap.
    __m128i a0 = _mm_xor_si128(load_lane(p), _mm_set_epi32(static_cast<int>(crc), 0, 0, 0));
    __m128i a1 = load_lane(p + kLane);
    __m128i a2 = load_lane(p + 2 * kLane);
    __m128i a3 = load_lane(p + 3 * kLane);
    for (p += kStride, n -= kStride; n >= kStride; p += kStride, n -= kStride) {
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

// Tests turn the fast path off to compare it with the tables.
std::atomic<bool> g_clmul_allowed{true};

bool clmul_usable() {
    return g_clmul_allowed.load(std::memory_order_relaxed) && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("ssse3");
}
#endif

// The register after n more bytes at p.
uint32_t crc_run(uint32_t crc, const uint8_t *p, size_t n) {
#ifdef DMS_CRC_CLMUL
    if (n >= kClmulMin && clmul_usable())
        return crc_run_clmul(crc, p, n);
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

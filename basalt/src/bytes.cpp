// Byte helpers for diagnostics and packet building: hex dump, Internet
// checksum, CRC-16, MAC and hex text, UTF-8 truncation, 64-bit byte order.
#include <stdio.h>

#include <cstring>

#include "basalt.h"
#include "constexpr_table.h"

namespace {

constexpr unsigned kDumpLimit = 16 * 1024;
constexpr unsigned kDumpShown = 4 * 1024;
constexpr unsigned kDumpWidth = 16;
constexpr unsigned kDumpHalf = kDumpWidth / 2;
constexpr int kMacLen = 6;
constexpr int kMacTextSize = 18;  // "XX-XX-XX-XX-XX-XX" and a NUL
constexpr unsigned kUtf8MaxBack = 6;
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr uint16_t kCrc16Poly = 0xA001;  // 0x8005 bit-reversed

// Entry i: i run through the eight shift-and-XOR steps of the reflected CRC.
constexpr uint16_t crc16_steps(uint16_t c, int steps) {
    return steps == 0 ? c
                      : crc16_steps((c & 1) ? static_cast<uint16_t>((c >> 1) ^ kCrc16Poly)
                                            : static_cast<uint16_t>(c >> 1),
                                    steps - 1);
}
constexpr uint16_t crc16_entry(unsigned i) { return crc16_steps(static_cast<uint16_t>(i), 8); }
constexpr basalt::Table<uint16_t, 256> kCrc16Table = basalt::make_table<uint16_t, 256, crc16_entry>();
static_assert(kCrc16Table[1] == 0xC0C1 && kCrc16Table[255] == 0x4040, "CRC-16/ARC table");

// Value of a hex digit, or -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two hex digits at p, high nibble first, or -1.
int hex_pair(const char *p) {
    int hi = hex_digit(p[0]);
    int lo = hi < 0 ? -1 : hex_digit(p[1]);
    return lo < 0 ? -1 : hi << 4 | lo;
}

// One dump line for the 16 addresses from line; bytes outside [from, to) blank.
int dump_line(uintptr_t line, uintptr_t from, uintptr_t to) {
    char text[128];
    char ascii[kDumpWidth + 2];
    int n = snprintf(text, sizeof text, "%08X:  ", static_cast<unsigned>(line));
    int a = 0;
    for (unsigned i = 0; i < kDumpWidth; ++i) {
        uintptr_t at = line + i;
        bool in = at >= from && at < to;
        unsigned char b = in ? *reinterpret_cast<const unsigned char *>(at) : 0;
        n += in ? snprintf(text + n, sizeof text - n, "%02X ", b)
                : snprintf(text + n, sizeof text - n, "   ");
        ascii[a++] = !in ? ' ' : (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
        if (i == kDumpHalf - 1) {
            n += snprintf(text + n, sizeof text - n, "- ");
            ascii[a++] = ' ';
        }
    }
    ascii[a] = 0;
    return basalt_log(BASALT_LOG_DEBUG, "%s\t  %s\n", text, ascii);
}

}  // namespace

extern "C" {

int mem_dump(const void *data, unsigned len) {
    if (!data || len == 0)
        return 0;
    if (len > kDumpLimit) {
        basalt_log(BASALT_LOG_WARNING, "\r\nWarning:max segment is 16K, show only first 4K.\r\n");
        len = kDumpShown;
    }
    uintptr_t from = reinterpret_cast<uintptr_t>(data);
    uintptr_t to = from + len;
    int last = 0;
    for (uintptr_t line = from & ~static_cast<uintptr_t>(kDumpWidth - 1); line < to; line += kDumpWidth)
        last = dump_line(line, from, to);
    return last;
}

uint16_t checksum(const void *data, unsigned len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    // 32-bit native words sum to the same ones'-complement result as 16-bit
    // ones; the 64-bit accumulator cannot lose a carry for any 32-bit len.
    uint64_t sum = 0;
    for (; len >= 4; p += 4, len -= 4) {
        uint32_t w;
        std::memcpy(&w, p, sizeof w);
        sum += w;
    }
    if (len >= 2) {
        uint16_t w;
        std::memcpy(&w, p, sizeof w);
        sum += w;
        p += 2;
        len -= 2;
    }
    if (len)
        sum += *p;  // the odd last byte, as a little-endian word
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t crc16(const void *data, int len) {
    if (!data || len <= 0)
        return 0;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint16_t crc = 0;
    for (int i = 0; i < len; ++i)
        crc = static_cast<uint16_t>(kCrc16Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

int mac_to_hex(const char *text, unsigned char mac[6]) {
    if (!text || !mac)
        return -1;
    for (int i = 0; i < kMacLen; ++i) {
        if (*text == '-')
            ++text;
        int b = hex_pair(text);
        if (b < 0)
            return -1;
        mac[i] = static_cast<unsigned char>(b);
        text += 2;
    }
    return 0;
}

int hex_to_mac(char *out, int size, const unsigned char mac[6]) {
    if (!out || !mac || size < kMacTextSize)
        return -1;
    snprintf(out, size, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    return 0;
}

int bytes_to_hex_str(const unsigned char *bytes, int n, char *out, unsigned size) {
    if (!bytes || !out || n < 0 || 2ull * n + 1 > size)
        return -1;
    for (int i = 0; i < n; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
    out[2 * n] = 0;
    return 0;
}

int hex_str_to_bytes(unsigned char *out, const char *hex, int n) {
    if (!out || !hex || n < 0 || strnlen(hex, 2u * n) < 2u * n)
        return -1;
    std::memset(out, 0, n);
    for (int i = 0; i < n; ++i) {
        int b = hex_pair(hex + 2 * i);
        if (b < 0)
            return -1;
        out[i] = static_cast<unsigned char>(b);
    }
    return 0;
}

int utf8_truncate(char *s, unsigned max) {
    if (!s)
        return 0;
    size_t len = strlen(s);
    if (len <= max)
        return static_cast<int>(len);
    auto cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    unsigned cut = max;
    if (cont(s[max])) {
        // Back to the lead byte of the character being cut, if it is near.
        for (unsigned back = 0; back < kUtf8MaxBack && back <= max; ++back) {
            unsigned char b = static_cast<unsigned char>(s[max - back]);
            if (cont(static_cast<char>(b)))
                continue;
            if (b != 0xFE && b != 0xFF)
                cut = max - back;
            break;
        }
    }
    s[cut] = 0;
    return static_cast<int>(cut);
}

uint64_t htonll(uint64_t value) { return __builtin_bswap64(value); }

uint64_t ntohll(uint64_t value) { return __builtin_bswap64(value); }

}  // extern "C"

// Hex dump text byte for byte, checksum and CRC vectors, MAC and hex text
// with their errors, UTF-8 truncation and 64-bit byte order.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basalt.h"
#include "stdout_capture.h"

namespace {

std::string addr(const void *p) {
    char t[16];
    snprintf(t, sizeof t, "%08X:  ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
    return t;
}

struct Dumped {
    std::string text;
    int result;
};

Dumped dump(const void *p, unsigned len) {
    StdoutCapture cap;
    int r = mem_dump(p, len);
    return {cap.text(), r};
}

int count_lines(const std::string &s) {
    int n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

alignas(16) unsigned char g_buf[20000];

TEST(MemDump, ShortUnalignedLine) {
    unsigned char *p = g_buf + 4;
    memcpy(p, "AB\x7F\x1F", 4);
    Dumped d = dump(p, 4);
    std::string want = addr(g_buf) + std::string(12, ' ') + "41 42 7F 1F - " + std::string(24, ' ') +
                       "\t  " + "    AB\x7F." + " " + std::string(8, ' ') + "\n";
    EXPECT_EQ(d.text, want);
    EXPECT_EQ(d.result, int(want.size()));
}

TEST(MemDump, TwoLinesAcrossABoundary) {
    unsigned char *p = g_buf + 32 + 8;
    for (int i = 0; i < 12; ++i)
        p[i] = static_cast<unsigned char>(0x1C + i);  // 1C..27: both sides of 0x20
    p[12] = 0x80;
    p[13] = 0x7F;
    Dumped d = dump(p, 14);
    std::string l1 = addr(g_buf + 32) + std::string(24, ' ') + "- " +
                     "1C 1D 1E 1F 20 21 22 23 \t  " + std::string(8, ' ') + " " + ".... !\"#\n";
    std::string l2 = addr(g_buf + 48) + "24 25 26 27 80 7F " + std::string(6, ' ') + "- " +
                     std::string(24, ' ') + "\t  " + "$%&'.\x7F" + "  " + " " + std::string(8, ' ') +
                     "\n";
    EXPECT_EQ(d.text, l1 + l2);
    EXPECT_EQ(d.result, int(l2.size()));
}

TEST(MemDump, LongBuffersShowTheFirst4K) {
    for (unsigned i = 0; i < sizeof g_buf; ++i)
        g_buf[i] = static_cast<unsigned char>(i * 7);
    Dumped aligned = dump(g_buf, 4096);
    EXPECT_EQ(count_lines(aligned.text), 256);
    EXPECT_EQ(aligned.text.substr(0, 82),
              addr(g_buf) + "00 07 0E 15 1C 23 2A 31 - 38 3F 46 4D 54 5B 62 69 \t  .....#*1 8?FMT[bi\n");
    EXPECT_EQ(aligned.text.substr(aligned.text.size() - 82),
              addr(g_buf + 4080) + "90 97 9E A5 AC B3 BA C1 - C8 CF D6 DD E4 EB F2 F9 \t  ........ ........\n");
    EXPECT_EQ(aligned.result, 82);
    Dumped full16k = dump(g_buf, 16384);
    EXPECT_EQ(count_lines(full16k.text), 1024);  // 16K itself is dumped whole
    Dumped over = dump(g_buf, 20000);
    EXPECT_EQ(over.text, "\r\nWarning:max segment is 16K, show only first 4K.\r\n" + aligned.text);
    EXPECT_EQ(over.result, aligned.result);
    EXPECT_EQ(dump(g_buf, 0).text, "");
}

TEST(Checksum, Vectors) {
    const unsigned char odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(checksum(odd, 3), 0xFDFB);
    // RFC 1071's example words; the result is stored natively into the packet.
    const unsigned char rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    uint16_t c = checksum(rfc, sizeof rfc);
    unsigned char stored[2];
    memcpy(stored, &c, 2);
    EXPECT_EQ(stored[0], 0x22);
    EXPECT_EQ(stored[1], 0x0D);
    // An IPv4 header: zeroed checksum field gives B8 61; the whole header sums to 0.
    unsigned char ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    c = checksum(ip, sizeof ip);
    memcpy(ip + 10, &c, 2);
    EXPECT_EQ(ip[10], 0xB8);
    EXPECT_EQ(ip[11], 0x61);
    EXPECT_EQ(checksum(ip, sizeof ip), 0);
    EXPECT_EQ(checksum(ip, 0), 0xFFFF);
}

// Any start and length gives the sum of 16-bit words, and no carry is lost
// on buffers far larger than a 32-bit sum of words can hold.
TEST(Checksum, AlignmentLengthAndLargeBuffers) {
    std::vector<unsigned char> data(64 + 8);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(0xF0 + i * 13);
    for (unsigned off = 0; off < 4; ++off)
        for (unsigned len = 0; len <= 64; ++len) {
            uint64_t sum = 0;
            for (unsigned i = 0; i < len; i += 2)
                sum += data[off + i] | (i + 1 < len ? data[off + i + 1] << 8 : 0);
            while (sum >> 16)
                sum = (sum & 0xFFFF) + (sum >> 16);
            ASSERT_EQ(checksum(data.data() + off, len), uint16_t(~sum)) << off << " " << len;
        }
    std::vector<unsigned char> ones(1 << 20, 0xFF);
    EXPECT_EQ(checksum(ones.data(), ones.size()), 0);
    ones[5] = 0xFE;  // one word 0xFEFF: the sum is one short of 0xFFFF
    EXPECT_EQ(checksum(ones.data(), ones.size()), 0x0100);
}

TEST(Crc16, Vectors) {
    EXPECT_EQ(crc16("123456789", 9), 0xBB3D);
    EXPECT_EQ(crc16("A", 1), 0x30C0);
    EXPECT_EQ(crc16("", 0), 0);
    EXPECT_EQ(crc16(nullptr, 9), 0);
    EXPECT_EQ(crc16("123", -1), 0);
}

TEST(Mac, TextToBytes) {
    const unsigned char want[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    for (const char *text : {"00-1a-2B-3c-4D-5e", "001a2B3c4D5e", "-00-1A-2B-3C-4D-5E", "001A2B3C4D5E:trailing"}) {
        unsigned char mac[6] = {};
        EXPECT_EQ(mac_to_hex(text, mac), 0) << text;
        EXPECT_EQ(memcmp(mac, want, 6), 0) << text;
    }
    struct Bad {
        const char *text;
        int converted;  // leading bytes written before the error
    } bad[] = {{"00-1g-2B-3c-4D-5e", 1}, {"00--1a-2b-3c-4d-5e", 1}, {"00-1a-2b", 3}, {"", 0}, {"0:1a", 0}};
    for (auto &b : bad) {
        unsigned char mac[6];
        memset(mac, 0xEE, 6);
        EXPECT_EQ(mac_to_hex(b.text, mac), -1) << b.text;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(mac[i] != 0xEE, i < b.converted) << b.text << " byte " << i;
    }
    unsigned char mac[6];
    EXPECT_EQ(mac_to_hex(nullptr, mac), -1);
    EXPECT_EQ(mac_to_hex("001a2B3c4D5e", nullptr), -1);
}

TEST(Mac, BytesToText) {
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE};
    char out[18];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(hex_to_mac(out, 17, mac), -1);
    EXPECT_EQ(std::string(out, sizeof out), std::string(18, 'x'));
    EXPECT_EQ(hex_to_mac(out, 18, mac), 0);
    EXPECT_STREQ(out, "00-1A-2B-3C-4D-FE");
    EXPECT_EQ(hex_to_mac(nullptr, 18, mac), -1);
    EXPECT_EQ(hex_to_mac(out, 18, nullptr), -1);
}

TEST(Hex, BytesToString) {
    const unsigned char b[] = {0x00, 0xAB, 0xFF};
    char out[8];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(bytes_to_hex_str(b, 3, out, 6), -1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(bytes_to_hex_str(b, 3, out, 7), 0);
    EXPECT_STREQ(out, "00ABFF");
    EXPECT_EQ(bytes_to_hex_str(b, 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(bytes_to_hex_str(nullptr, 1, out, 8), -1);
    EXPECT_EQ(bytes_to_hex_str(b, 1, nullptr, 8), -1);
    EXPECT_EQ(bytes_to_hex_str(b, -1, out, 8), -1);
}

TEST(Hex, StringToBytes) {
    struct Case {
        const char *hex;
        int n;
        int result;
        std::vector<unsigned char> want;
    } cases[] = {
        {"00abFF", 3, 0, {0x00, 0xAB, 0xFF}},
        {"0011zz", 2, 0, {0x00, 0x11}},          // beyond 2n is not read
        {"12xbFF", 3, -1, {0x12, 0x00, 0x00}},  // earlier bytes stay, the rest is zero
        {"00ab", 3, -1, {0xEE, 0xEE, 0xEE}},    // too short: nothing written
        {"", 0, 0, {}},
    };
    for (auto &c : cases) {
        unsigned char out[4];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(hex_str_to_bytes(out, c.hex, c.n), c.result) << c.hex;
        EXPECT_EQ(std::vector<unsigned char>(out, out + c.want.size()), c.want) << c.hex;
        EXPECT_EQ(out[c.want.size()], 0xEE) << c.hex;
    }
    unsigned char out[2];
    EXPECT_EQ(hex_str_to_bytes(nullptr, "00", 1), -1);
    EXPECT_EQ(hex_str_to_bytes(out, nullptr, 1), -1);
}

TEST(Utf8Truncate, Cases) {
    struct Case {
        const char *in;
        unsigned max;
        const char *want;
    } cases[] = {
        {"A\xE4\xBD\xA0", 2, "A"},
        {"A\xE4\xBD\xA0", 3, "A"},
        {"A\xE4\xBD\xA0", 4, "A\xE4\xBD\xA0"},
        {"A\xE4\xBD\xA0", 9, "A\xE4\xBD\xA0"},
        {"A\xE4\xBD\xA0", 1, "A"},
        {"\xE4\xBD\xA0", 0, ""},
        {"AB\xE4\xBD\xA0\xE5\xA5\xBD", 5, "AB\xE4\xBD\xA0"},
        {"A\x80\x80\x80\x80\x80\x80\x80\x80", 7, "A\x80\x80\x80\x80\x80\x80"},  // no lead near
        {"\xFE\x80\x80\x80", 2, "\xFE\x80"},      // FE is no lead byte
        {"\x80\x80\x80\x80", 2, "\x80\x80"},      // never steps before the start
    };
    for (auto &c : cases) {
        char s[32];
        snprintf(s, sizeof s, "%s", c.in);
        EXPECT_EQ(utf8_truncate(s, c.max), int(strlen(c.want))) << c.in << " " << c.max;
        EXPECT_STREQ(s, c.want);
    }
    EXPECT_EQ(utf8_truncate(nullptr, 3), 0);
}

TEST(ByteOrder, SixtyFourBits) {
    EXPECT_EQ(htonll(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(ntohll(htonll(0x0102030405060708ull)), 0x0102030405060708ull);
    uint64_t net = htonll(0x1122334455667788ull);
    unsigned char b[8];
    memcpy(b, &net, 8);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[7], 0x88);
}

}  // namespace

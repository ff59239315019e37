// Character-set conversion against the C library's iconv as the reference
// mapping (GB2312 only where that iconv has it),
// plus the boundary behaviour of each converter as tables of cases.
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basalt.h"

namespace {

using Bytes = std::string;
using Units = std::vector<uint16_t>;

// One iconv conversion of a whole buffer; false if iconv rejects any of it.
bool iconv_convert(const char *to, const char *from, const Bytes &in, Bytes *out) {
    iconv_t cd = iconv_open(to, from);
    // iconv_t is a pointer in some C libraries and an integer in others.
    if (cd == (iconv_t)-1)
        return false;
    std::vector<char> buf(in.size() * 4 + 8);
    char *src = const_cast<char *>(in.data());
    size_t srcleft = in.size();
    char *dst = buf.data();
    size_t dstleft = buf.size();
    size_t r = iconv(cd, &src, &srcleft, &dst, &dstleft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || srcleft != 0)
        return false;
    out->assign(buf.data(), dst - buf.data());
    return true;
}

// Whether the C library's iconv is a GB2312 reference at all: uClibc-ng's
// accepts the name but converts byte for byte, as Latin-1. One assigned
// code, one unassigned.
bool iconv_has_gb2312() {
    Bytes ref, bad;
    return iconv_convert("UCS-2LE", "GB2312", "\xB0\xA1", &ref) && ref == Bytes("\x4A\x55", 2) &&
           !iconv_convert("UCS-2LE", "GB2312", "\x80\xA1", &bad);
}

#define SKIP_WITHOUT_ICONV_GB2312()                                                       \
    do {                                                                                  \
        if (!iconv_has_gb2312())                                                          \
            GTEST_SKIP() << "the C library's iconv has no GB2312 to compare with";        \
    } while (0)

Bytes le_units(const Units &u) {
    Bytes b;
    for (uint16_t v : u) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>(v >> 8);
    }
    return b;
}

Bytes le_string(const Units &u) {
    Units z = u;
    z.push_back(0);
    return le_units(z);
}

// Units before the terminator in a UCS-2 output of n bytes.
Units units_of(const char *out, int n) {
    Units u;
    for (int i = 0; i + 1 < n; i += 2) {
        uint16_t v = static_cast<uint8_t>(out[i]) | static_cast<uint8_t>(out[i + 1]) << 8;
        if (i + 2 == n) {
            EXPECT_EQ(v, 0) << "missing terminator";
            break;
        }
        u.push_back(v);
    }
    return u;
}

Bytes gb(unsigned b0, unsigned b1) { return Bytes{static_cast<char>(b0), static_cast<char>(b1)}; }

std::string hex(const Bytes &b) {
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02X ", c);
        s += t;
    }
    return s;
}

TEST(CharsetTables, RowsAndKnownCharacters) {
    const int short_rows[][2] = {{0xA2, 72}, {0xA4, 83}, {0xA5, 86}, {0xA6, 48},
                                 {0xA7, 66}, {0xA8, 63}, {0xA9, 76}, {0xD7, 89}};
    int next = 0;
    for (int k = 0; k < CHARSET_GB2312_ROWS; ++k) {
        int row = 0xA1 + k;
        const charset_section &s = gSectionTable[k];
        if (row >= 0xAA && row <= 0xAF) {
            EXPECT_EQ(s.first, 0xFFFF);
            EXPECT_EQ(s.last, 0xFFFF);
            continue;
        }
        int want = 94;
        for (auto &r : short_rows)
            if (r[0] == row)
                want = r[1];
        EXPECT_EQ(s.first, next) << std::hex << row;
        EXPECT_EQ(s.last - s.first + 1, want) << std::hex << row;
        next = s.last + 1;
    }
    EXPECT_EQ(next, CHARSET_GB2312_CHARS);
    EXPECT_EQ(sizeof gSectionTable, 348u);
    EXPECT_EQ(gUCS2Table[0], 0x3000);  // A1A1
    EXPECT_EQ(gUCS2Table[3], 0x30FB);  // A1A4
    EXPECT_EQ(gUCS2Table[9], 0x2015);  // A1AA
    EXPECT_EQ(gUCS2Table[gSectionTable[0xB0 - 0xA1].first], 0x554A);
}

// Every position of every lead byte: decodes exactly where iconv does, to the
// same value, and that value encodes back to the same two bytes.
TEST(CharsetGB2312, AgreesWithIconvOnEveryCode) {
    SKIP_WITHOUT_ICONV_GB2312();
    int assigned = 0;
    for (unsigned b0 = 0x80; b0 <= 0xFF; ++b0) {
        for (unsigned b1 = 0xA1; b1 <= 0xFE; ++b1) {
            Bytes in = gb(b0, b1);
            Bytes ref;
            bool valid = iconv_convert("UCS-2LE", "GB2312", in, &ref);
            char out[8];
            int n = charsetGB2312ToUCS2String(out, sizeof out, in.data(), 2);
            Units u = units_of(out, n);
            if (!valid) {
                // The lead is dropped, then b1 alone is a lone last lead.
                ASSERT_EQ(n, 2) << hex(in);
                continue;
            }
            ++assigned;
            ASSERT_TRUE(b0 >= 0xA1 && b0 <= 0xF7 && !(b0 >= 0xAA && b0 <= 0xAF)) << hex(in);
            ASSERT_EQ(le_units(u), ref) << hex(in);
            char back[8];
            ASSERT_EQ(charsetUCS2ToGB2312String(back, sizeof back, le_string(u).data()), 3);
            ASSERT_EQ(Bytes(back, 2), in);
            Bytes ref_back;
            ASSERT_TRUE(iconv_convert("GB2312", "UCS-2LE", ref, &ref_back));
            ASSERT_EQ(ref_back, in);
        }
    }
    EXPECT_EQ(assigned, CHARSET_GB2312_CHARS);
}

// The reverse index gives, for every 16-bit value, what a search of
// gUCS2Table from its start followed by a search of the rows gives.
TEST(CharsetGB2312, ReverseIndexMatchesTableSearch) {
    SKIP_WITHOUT_ICONV_GB2312();
    // Assigned columns of each row, in order, as iconv reports them.
    std::vector<std::vector<unsigned>> columns(CHARSET_GB2312_ROWS);
    for (int k = 0; k < CHARSET_GB2312_ROWS; ++k)
        for (unsigned c = 0xA1; c <= 0xFE; ++c) {
            Bytes ref;
            if (iconv_convert("UCS-2LE", "GB2312", gb(0xA1 + k, c), &ref))
                columns[k].push_back(c);
        }
    // First index of each value in gUCS2Table, as a search from the start finds.
    std::vector<int> first(0x10000, -1);
    for (int j = CHARSET_GB2312_CHARS - 1; j >= 0; --j)
        first[gUCS2Table[j]] = j;
    for (unsigned v = 0x80; v <= 0xFFFF; ++v) {
        Bytes want("\xFF\xFF", 2);
        int j = first[v];
        for (int k = 0; j >= 0 && k < CHARSET_GB2312_ROWS; ++k)
            if (gSectionTable[k].first != 0xFFFF && j >= gSectionTable[k].first &&
                j <= gSectionTable[k].last)
                want = gb(0xA1 + k, columns[k][j - gSectionTable[k].first]);
        char out[4];
        ASSERT_EQ(charsetUCS2ToGB2312String(out, sizeof out, le_string({uint16_t(v)}).data()), 3);
        ASSERT_EQ(Bytes(out, 2), want) << std::hex << v;
    }
}

// Every BMP value except the surrogates, against iconv both ways.
TEST(CharsetUTF8, AgreesWithIconvOnTheBmp) {
    for (unsigned v = 1; v <= 0xFFFF; ++v) {
        if (v >= 0xD800 && v <= 0xDFFF)
            continue;
        Bytes ref;
        ASSERT_TRUE(iconv_convert("UTF-8", "UCS-2LE", le_units({uint16_t(v)}), &ref));
        char enc[4];
        int n = charsetUCS2ToUTF8(enc, v);
        ASSERT_EQ(Bytes(enc, n), ref) << std::hex << v;
        Bytes z = ref + '\0';
        unsigned char unit[2];
        ASSERT_EQ(charsetUTF8ToUCS2(unit, z.data()), n);
        ASSERT_EQ(unit[0] | unit[1] << 8, v);
    }
}

TEST(CharsetUTF8, MixedTextBothWaysLikeIconv) {
    const Bytes utf8 = "Camera 1 \xE5\x89\x8D\xE9\x97\xA8 (\xE5\x8C\x97\xE4\xBA\xAC) 2026-12-31 "
                       "\xE5\x8A\xA8\xE6\x80\x81\xE6\xA3\x80\xE6\xB5\x8B";
    Bytes ref_gb, ref_ucs2;
    ASSERT_TRUE(iconv_convert("UCS-2LE", "UTF-8", utf8, &ref_ucs2));

    char ucs2[256];
    int n = charsetUTF8ToUCS2String(ucs2, sizeof ucs2, utf8.c_str(), utf8.size());
    EXPECT_EQ(Bytes(ucs2, n), ref_ucs2 + Bytes(2, '\0'));
    char back[256];
    EXPECT_EQ(charsetUCS2ToUTF8String(back, sizeof back, ucs2, n), int(utf8.size()) + 1);
    EXPECT_EQ(Bytes(back), utf8);
    EXPECT_EQ(charsetUTF8StringLen(utf8.c_str()), 32);

    SKIP_WITHOUT_ICONV_GB2312();
    ASSERT_TRUE(iconv_convert("GB2312", "UTF-8", utf8, &ref_gb));
    char gbuf[256];
    n = charsetUTF8ToGB2312String(gbuf, sizeof gbuf, utf8.c_str(), utf8.size());
    EXPECT_EQ(Bytes(gbuf, n), ref_gb + '\0');
    char u8[256];
    n = charsetGB2312ToUTF8String(u8, sizeof u8, ref_gb.data(), ref_gb.size());
    EXPECT_EQ(Bytes(u8, n), utf8 + '\0');
}

TEST(CharsetUTF8, StringLen) {
    struct Case {
        const char *in;
        int want;
    } cases[] = {
        {"\xEF\xBB\xBF" "AB", 2},      // the byte-order mark is not counted
        {"A\xE4\xBD", 1},              // a last character cut short is not counted
        {"A\x80" "B", 1},              // a stray continuation byte stops the count
        {"\xE4\xBD\xA0\xE5\xA5\xBD", 2},
        {"\xF0\x9F\x98\x80", 1},
        {"", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(charsetUTF8StringLen(c.in), c.want) << hex(c.in);
    EXPECT_EQ(charsetUTF8StringLen(nullptr), 0);
}

TEST(CharsetUTF8, DecodeOneCharacter) {
    struct Case {
        Bytes in;
        int span;
        uint16_t value;
    } cases[] = {
        {Bytes("A"), 1, 0x41},
        {Bytes("\xC3\xA9"), 2, 0xE9},
        {Bytes("\xC3"), 2, 0xFFFF},                 // second byte is the NUL
        {Bytes("\xE4\xBD\xA0"), 3, 0x4F60},
        {Bytes("\xE4\xBD"), 3, 0xFFFF},
        {Bytes("\xF0\x9F\x98\x80"), 4, 0xFFFF},     // outside the BMP
        {Bytes("\x80"), 1, 0xFFFF},                 // continuation byte first
        {Bytes("\xC0\x81"), 2, 0x01},               // overlong forms pass
    };
    for (auto &c : cases) {
        Bytes z = c.in + Bytes(3, '\0');
        unsigned char out[2];
        EXPECT_EQ(charsetUTF8ToUCS2(out, z.data()), c.span) << hex(c.in);
        EXPECT_EQ(out[0] | out[1] << 8, c.value) << hex(c.in);
    }
}

TEST(CharsetUTF8, ToUCS2String) {
    struct Case {
        Bytes in;
        int inlen;  // -1: strlen
        int outlen;
        Units want;
        int result;
    } cases[] = {
        {"A\xC3", 2, 16, {0x41}, 4},                        // cut last character dropped
        {"\xE4\xBD\xA0", -1, 16, {0x4F60}, 4},
        {"A\xF0\x9F\x98\x80" "B", -1, 16, {0x41, 0xFFFF, 0x42}, 8},
        {"A\x80" "B", -1, 16, {0x41, 0xFFFF, 0x42}, 8},
        {"A\xE4\xBD", -1, 16, {0x41}, 4},
        {"A\xF0\x9F", -1, 16, {0x41}, 4},
        {"\xEF\xBF\xBF", -1, 16, {0xFFFF}, 4},               // U+FFFF itself is kept
        {"\xEF\xBB\xBF" "AB", -1, 16, {0x41, 0x42}, 6},      // byte-order mark skipped
        {"ABCD", -1, 7, {0x41, 0x42}, 6},                    // odd outlen rounds down
        {"ABCD", -1, 2, {}, 2},
        {"ABC", 2, 16, {0x41, 0x42}, 6},                     // inlen bounds the input
        {"A\0B", 3, 16, {0x41}, 4},                          // a NUL ends it
        {"", 0, 16, {}, 2},
    };
    for (auto &c : cases) {
        char out[32];
        memset(out, 0x55, sizeof out);
        int inlen = c.inlen < 0 ? int(c.in.size()) : c.inlen;
        int n = charsetUTF8ToUCS2String(out, c.outlen, c.in.c_str(), inlen);
        EXPECT_EQ(n, c.result) << hex(c.in);
        EXPECT_EQ(units_of(out, n), c.want) << hex(c.in);
        EXPECT_EQ(out[c.outlen], 0x55) << hex(c.in);
    }
    char out[4] = {0x55, 0x55};
    EXPECT_EQ(charsetUTF8ToUCS2String(out, 1, "A", 1), 0);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(charsetUTF8ToUCS2String(nullptr, 4, "A", 1), 0);
}

TEST(CharsetUTF8, FromUCS2String) {
    struct Case {
        Units in;
        int inlen;  // -1: whole input with its terminator
        int outlen;
        Bytes want;
    } cases[] = {
        {{0x4F60}, -1, 3, ""},                      // 3 bytes would leave no room
        {{0x4F60}, -1, 4, "\xE4\xBD\xA0"},
        {{0x41, 0x42}, -1, 2, "A"},
        {{0x41, 0xE9, 0x4F60}, -1, 16, "A\xC3\xA9\xE4\xBD\xA0"},
        {{0x41, 0x42, 0x43}, 4, 16, "AB"},          // stops after inlen bytes
        {{0x41, 0x42, 0x43}, 3, 16, "A"},           // no half unit is read
        {{0x41}, 0, 16, ""},
        {{0xD800}, -1, 16, "\xED\xA0\x80"},          // surrogates encode as any value
    };
    for (auto &c : cases) {
        Bytes in = le_string(c.in);
        char out[32];
        memset(out, 0x55, sizeof out);
        int inlen = c.inlen < 0 ? int(in.size()) : c.inlen;
        int n = charsetUCS2ToUTF8String(out, c.outlen, in.data(), inlen);
        EXPECT_EQ(n, int(c.want.size()) + 1) << hex(in);
        EXPECT_EQ(Bytes(out, n), c.want + '\0') << hex(in);
        EXPECT_EQ(out[c.outlen], 0x55) << hex(in);
    }
    EXPECT_EQ(charsetUCS2ToUTF8String(nullptr, 4, "A\0", 2), 0);
}

TEST(CharsetGB2312, ToUCS2String) {
    struct Case {
        Bytes in;
        int outlen;
        Units want;
    } cases[] = {
        {"\xB0\xA1", 16, {0x554A}},
        {"\xA1\xA1", 16, {0x3000}},
        {"\xA2\xB1", 16, {0x2488}},
        {"\xA7\xD1", 16, {0x0430}},
        {"A\xB0", 16, {0x41}},                      // lone lead byte at the end
        {"\xA0\xA1\xA1", 16, {0x3000}},             // A0 dropped, decoding resumes
        {"\xAA\xA1" "A", 16, {0x41}},               // empty row: both bytes dropped
        {"\xF8\xA1" "A", 16, {0x41}},
        {"\xA2\xA1" "A", 16, {0x41}},               // unassigned column of a gap row
        {Bytes("A\0B", 3), 16, {0x41, 0x00, 0x42}}, // NUL is an ordinary character
        {"\xB0\xA1" "AB", 5, {0x554A}},             // odd outlen: unit and terminator fit
        {"ABC", 6, {0x41, 0x42}},
    };
    for (auto &c : cases) {
        char out[32];
        memset(out, 0x55, sizeof out);
        int n = charsetGB2312ToUCS2String(out, c.outlen, c.in.data(), c.in.size());
        EXPECT_EQ(n, int(c.want.size()) * 2 + 2) << hex(c.in);
        EXPECT_EQ(units_of(out, n), c.want) << hex(c.in);
        EXPECT_EQ(out[c.outlen], 0x55) << hex(c.in);
    }
    char out[8];
    EXPECT_EQ(charsetGB2312ToUCS2String(nullptr, 8, "A", 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 8, nullptr, 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 1, "A", 1), 0);
    EXPECT_EQ(charsetGB2312ToUCS2String(out, 8, "A", 0), 0);
}

TEST(CharsetGB2312, FromUCS2String) {
    struct Case {
        Units in;
        int outlen;
        Bytes want;
    } cases[] = {
        {{0x20AC}, 16, "\xFF\xFF"},                 // not in GB2312
        {{0x41}, 16, "A"},
        {{0x554A, 0x41}, 16, "\xB0\xA1" "A"},
        {{0x554A}, 3, "\xB0\xA1"},
        {{0x554A}, 2, ""},                          // no room for both bytes and NUL
        {{0x41, 0x554A}, 3, "A"},
        {{0x41, 0x42}, 2, "A"},
    };
    for (auto &c : cases) {
        char out[32];
        memset(out, 0x55, sizeof out);
        int n = charsetUCS2ToGB2312String(out, c.outlen, le_string(c.in).data());
        EXPECT_EQ(Bytes(out, n), c.want + '\0');
        EXPECT_EQ(out[c.outlen], 0x55);
    }
    char out[8];
    EXPECT_EQ(charsetUCS2ToGB2312String(out, 1, "A\0"), 0);
    EXPECT_EQ(charsetUCS2ToGB2312String(nullptr, 8, "A\0"), 0);
}

// The two-stage converters pass at most 127 characters through their buffer.
TEST(CharsetTwoStage, LimitAndBadArguments) {
    Bytes long_text(300, 'x');
    char out[512];
    EXPECT_EQ(charsetUTF8ToGB2312String(out, sizeof out, long_text.c_str(), long_text.size()), 128);
    EXPECT_EQ(Bytes(out), Bytes(127, 'x'));
    EXPECT_EQ(charsetGB2312ToUTF8String(out, sizeof out, long_text.data(), long_text.size()), 128);
    EXPECT_EQ(charsetUTF8ToGB2312String(out, sizeof out, nullptr, 3), 0);
    EXPECT_EQ(charsetGB2312ToUTF8String(out, sizeof out, "AB", 0), 0);
    // A NUL in GB2312 input ends the UTF-8 text.
    EXPECT_EQ(charsetGB2312ToUTF8String(out, sizeof out, "A\0B", 3), 2);
}

TEST(CharsetDetect, Cases) {
    struct Case {
        Bytes in;
        int utf8;
        int gb2312;
    } cases[] = {
        {"ab", 1, 0},
        {"a", 0, 0},
        {"\xE4\xBD\xA0", 1, 0},                     // a 3-byte character is not GB2312
        {"\xC4\xE3\xBA\xC3", 0, 1},                 // two GB2312 characters
        {"\xEF\xBB\xBF" "abc", 1, 0},
        {"ab\xB0\xA1", 1, 1},
        {"\xC0\x80\xC0\x80", 0, 0},                 // overlong, row C0 column 80
        {"\xAA" "A\xAB" "A", 0, 0},                   // rows without characters
    };
    for (auto &c : cases) {
        EXPECT_EQ(isUTF8Bytes(c.in.data(), c.in.size()), c.utf8) << hex(c.in);
        EXPECT_EQ(isGB2312Bytes(c.in.data(), c.in.size()), c.gb2312) << hex(c.in);
    }
    struct Byte {
        Bytes in;
        int rest;
        int utf8;
        int gb2312;
    } bytes[] = {
        {"A", 0, 0, 0},         {"A", 1, 1, 0},           {"\x7F", 1, 0, 0},
        {"\xC3\xA9", 1, 2, 2},  {"\xC1\xBF", 1, 0, 2},     {"\xE4\xBD\xA0", 2, 3, 2},
        {"\xE4\xBD\xA0", 1, 0, 2},  {"\xE0\x9F\xBF", 2, 0, 0}, {"\xF0\x9F\x98\x80", 3, 0, 0},
        {"\xB0\xA1", 1, 0, 2},  {"\xAF\xA1", 1, 0, 0},     {"\xF8\xA1", 1, 0, 0},
    };
    for (auto &b : bytes) {
        EXPECT_EQ(isUTF8Byte(b.in.data(), b.rest), b.utf8) << hex(b.in) << b.rest;
        EXPECT_EQ(isGB2312Byte(b.in.data(), b.rest), b.gb2312) << hex(b.in) << b.rest;
    }
}

}  // namespace

// Character-set conversion between UTF-8, UCS-2 (little-endian units) and
// GB2312. Stateless and reentrant: caller-owned buffers, no allocation.
//
// GB2312 -> UCS-2 is a direct index: the row's gSectionTable entry gives where
// it starts in gUCS2Table, and for the eight rows with unassigned columns a
// generated column -> ordinal table skips the gaps. UCS-2 -> GB2312 uses the
// generated reverse index (a per-page bitmap with running counts), which
// yields for every value the same code as searching gUCS2Table from the start.
#include <cstring>

#include "basalt.h"
#include "charset_tables.h"

namespace {

using namespace basalt;

constexpr uint16_t kBadUnit = 0xFFFF;
constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
constexpr int kStageBuffer = 256;

// Sequence length by the lead byte's high nibble; 0 for continuation bytes.
constexpr uint8_t kSeqLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

inline unsigned byte_at(const char *p, int i) { return static_cast<unsigned char>(p[i]); }

inline int seq_len(unsigned b0) { return kSeqLen[b0 >> 4]; }

// Byte by byte: a NUL stops the comparison, so a short string is never overrun.
inline bool has_bom(const char *p) {
    return byte_at(p, 0) == kBom[0] && byte_at(p, 1) == kBom[1] && byte_at(p, 2) == kBom[2];
}

inline bool is_cont(unsigned b) { return (b & 0xC0) == 0x80; }

inline void put_unit(char *out, unsigned v) {
    out[0] = static_cast<char>(v & 0xFF);
    out[1] = static_cast<char>(v >> 8);
}

inline unsigned get_unit(const char *in) { return byte_at(in, 0) | byte_at(in, 1) << 8; }

inline int utf8_len(unsigned v) { return v < 0x80 ? 1 : v < 0x800 ? 2 : 3; }

// Decodes one character; returns the bytes it spans and stores the value.
int decode_utf8(const char *in, unsigned *value) {
    unsigned b0 = byte_at(in, 0);
    switch (seq_len(b0)) {
    case 1:
        *value = b0;
        return 1;
    case 2: {
        unsigned b1 = byte_at(in, 1);
        *value = b1 == 0 ? kBadUnit : ((b0 & 0x1F) << 6) | (b1 ^ 0x80);
        return 2;
    }
    case 3: {
        unsigned b1 = byte_at(in, 1);
        unsigned b2 = b1 == 0 ? 0 : byte_at(in, 2);
        *value = b1 == 0 || b2 == 0 ? kBadUnit
                                    : ((b0 << 12) | ((b1 ^ 0x80) << 6) | (b2 ^ 0x80)) & 0xFFFF;
        return 3;
    }
    case 4:
        *value = kBadUnit;
        return 4;
    default:
        *value = kBadUnit;
        return 1;
    }
}

// Encodes a 16-bit value as 1 to 3 bytes; returns the count.
inline int encode_utf8(char *out, unsigned v) {
    if (v < 0x80) {
        out[0] = static_cast<char>(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = static_cast<char>(0xC0 | (v >> 6));
        out[1] = static_cast<char>(0x80 | (v & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (v >> 12));
    out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (v & 0x3F));
    return 3;
}

// Index in gUCS2Table of the character at (b0, b1), or -1 if unassigned.
int gb2312_index(unsigned b0, unsigned b1) {
    if (b0 < kFirstRow || b0 > kLastRow || b1 < kFirstCol || b1 > kLastCol)
        return -1;
    unsigned row = b0 - kFirstRow;
    unsigned first = gSectionTable[row].first;
    if (first == kNoIndex)
        return -1;
    unsigned col = b1 - kFirstCol;
    uint8_t slot = kGapRowSlot[row];
    if (slot == kNoSlot)
        return static_cast<int>(first + col);
    uint8_t ordinal = kColumnOrdinal[slot][col];
    return ordinal == kNoSlot ? -1 : static_cast<int>(first + ordinal);
}

// Inline, so that 32-bit ARM needs no library routine for it.
inline unsigned popcount32(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
}

// GB2312 code of a Unicode value, or 0 if GB2312 has no such character.
unsigned gb2312_code(unsigned u) {
    uint8_t page = kPageSlot[u >> 8];
    if (page == kNoSlot)
        return 0;
    unsigned word = (u >> 5) & (kWordsPerPage - 1);
    unsigned bit = u & (kWordBits - 1);
    uint32_t bits = kPageBits[page][word];
    if (!(bits >> bit & 1))
        return 0;
    unsigned rank = kPageRank[page][word] + popcount32(bits & ((1u << bit) - 1));
    return kGbByUnicode[rank];
}

// Length of a well-formed 1- to 3-byte character at p (0x7F excluded), else 0.
int utf8_char_len(const char *p, int rest) {
    if (!p || rest <= 0)
        return 0;
    unsigned b0 = byte_at(p, 0);
    if (b0 <= 0x7E)
        return 1;
    unsigned b1 = byte_at(p, 1);
    if ((b0 & 0xF0) == 0xE0) {
        if (rest < 2 || !is_cont(b1))
            return 0;
        unsigned b2 = byte_at(p, 2);
        if (!is_cont(b2))
            return 0;
        unsigned v = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
        return v >= 0x800 ? 3 : 0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        unsigned v = ((b0 & 0x1F) << 6) | (b1 & 0x3F);
        return is_cont(b1) && v >= 0x80 ? 2 : 0;
    }
    return 0;
}

// 2 if p starts a GB2312 code in the symbol or character rows, else 0.
int gb2312_char_len(const char *p, int rest) {
    if (!p || rest <= 0)
        return 0;
    unsigned b0 = byte_at(p, 0);
    unsigned b1 = byte_at(p, 1);
    bool cols = b0 >= kFirstCol && b0 <= kLastCol && b1 >= kFirstCol && b1 <= kLastCol;
    bool rows = (b0 >= 0xA1 && b0 <= 0xA9) || (b0 >= 0xB0 && b0 <= kLastRow);
    return cols && rows ? 2 : 0;
}

// What both detectors decide before looking at characters: nothing below two
// bytes, and a leading byte-order mark gives on_bom.
bool judged_by_lead(const char *p, int len, int on_bom, int *verdict) {
    if (!p || len < 2) {
        *verdict = 0;
        return true;
    }
    if (len > 3 && has_bom(p)) {
        *verdict = on_bom;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

int charsetUTF8StringLen(const char *s) {
    if (!s)
        return 0;
    int len = static_cast<int>(strlen(s));
    if (len > 2 && has_bom(s)) {
        s += sizeof kBom;
        len -= sizeof kBom;
    }
    int count = 0;
    while (*s && len > 0) {
        int n = seq_len(byte_at(s, 0));
        if (n == 0 || n > len)
            break;
        ++count;
        s += n;
        len -= n;
    }
    return count;
}

int charsetUTF8ToUCS2(unsigned char out[2], const char *in) {
    unsigned v;
    int n = decode_utf8(in, &v);
    put_unit(reinterpret_cast<char *>(out), v);
    return n;
}

int charsetUCS2ToUTF8(char *out, unsigned value) { return encode_utf8(out, value & 0xFFFF); }

int charsetUTF8ToUCS2String(char *out, int outlen, const char *in, int inlen) {
    if (!out || !in)
        return 0;
    if (inlen > 2 && has_bom(in)) {
        in += sizeof kBom;
        inlen -= sizeof kBom;
    }
    outlen &= ~1;
    if (outlen < 2)
        return 0;
    int n = 0;
    int pos = 0;
    while (pos < inlen && in[pos] && n < outlen - 2) {
        unsigned b0 = byte_at(in, pos);
        if (b0 < 0x80) {
            put_unit(out + n, b0);
            n += 2;
            ++pos;
            continue;
        }
        unsigned v;
        int c = decode_utf8(in + pos, &v);
        // A last character cut short is dropped, but EF BF BF is U+FFFF itself.
        if (pos + c >= inlen && v == kBadUnit &&
            !(c == 3 && byte_at(in, pos) == 0xEF && byte_at(in, pos + 1) == 0xBF &&
              byte_at(in, pos + 2) == 0xBF))
            break;
        put_unit(out + n, v);
        n += 2;
        pos += c;
    }
    put_unit(out + n, 0);
    return n + 2;
}

int charsetUCS2ToUTF8String(char *out, int outlen, const char *in, int inlen) {
    if (!out || !in || outlen < 1)
        return 0;
    int pos = 0;
    // Only whole units inside inlen are read.
    for (int used = 0; used + 2 <= inlen; used += 2) {
        unsigned v = get_unit(in + used);
        if (v == 0 || pos + utf8_len(v) >= outlen)
            break;
        pos += encode_utf8(out + pos, v);
        if (pos >= outlen - 1)
            break;
    }
    out[pos] = 0;
    return pos + 1;
}

int charsetGB2312ToUCS2String(char *out, int outlen, const char *in, int inlen) {
    if (!out || !in || outlen < 2 || inlen <= 0)
        return 0;
    int n = 0;
    int pos = 0;
    // A unit is written only while it and the terminator both fit.
    while (pos < inlen && n + 4 <= outlen) {
        unsigned b0 = byte_at(in, pos);
        if (b0 < 0x80) {
            put_unit(out + n, b0);
            n += 2;
            ++pos;
            continue;
        }
        int index = pos + 1 < inlen ? gb2312_index(b0, byte_at(in, pos + 1)) : -1;
        if (index < 0) {
            ++pos;  // dropped; a lone last lead byte ends the input
            continue;
        }
        put_unit(out + n, gUCS2Table[index]);
        n += 2;
        pos += 2;
    }
    put_unit(out + n, 0);
    return n + 2;
}

int charsetUCS2ToGB2312String(char *out, int outlen, const char *in) {
    if (!out || !in || outlen < 2)
        return 0;
    int pos = 0;
    for (const char *p = in;; p += 2) {
        unsigned v = get_unit(p);
        if (v == 0)
            break;
        if (v < 0x80) {
            if (pos + 1 >= outlen)
                break;
            out[pos++] = static_cast<char>(v);
            continue;
        }
        if (pos + 2 >= outlen)
            break;
        unsigned code = gb2312_code(v);
        out[pos++] = static_cast<char>(code ? code >> 8 : 0xFF);
        out[pos++] = static_cast<char>(code ? code & 0xFF : 0xFF);
    }
    out[pos] = 0;
    return pos + 1;
}

// The stage buffers are not cleared: the first stage terminates what it
// writes, and the second reads no further.
int charsetUTF8ToGB2312String(char *out, int outlen, const char *in, int inlen) {
    char ucs2[kStageBuffer];
    if (charsetUTF8ToUCS2String(ucs2, sizeof ucs2, in, inlen) <= 0)
        return 0;
    return charsetUCS2ToGB2312String(out, outlen, ucs2);
}

int charsetGB2312ToUTF8String(char *out, int outlen, const char *in, int inlen) {
    char ucs2[kStageBuffer];
    int count = charsetGB2312ToUCS2String(ucs2, sizeof ucs2, in, inlen);
    if (count <= 0)
        return 0;
    return charsetUCS2ToUTF8String(out, outlen, ucs2, count);
}

int isUTF8Byte(const char *p, int rest) { return utf8_char_len(p, rest); }

int isUTF8Bytes(const char *p, int len) {
    int verdict;
    if (judged_by_lead(p, len, 1, &verdict))
        return verdict;
    int score = 0;
    for (int pos = 0; pos < len;) {
        int r = utf8_char_len(p + pos, len - pos - 1);
        score += r;
        pos += r > 0 ? r : 1;
    }
    return score > len / 4;
}

int isGB2312Byte(const char *p, int rest) { return gb2312_char_len(p, rest); }

int isGB2312Bytes(const char *p, int len) {
    int verdict;
    if (judged_by_lead(p, len, 0, &verdict))
        return verdict;
    int seen = 0;
    for (int pos = 0; pos < len;) {
        if (byte_at(p, pos) <= 0x7E) {
            ++pos;
            continue;
        }
        int rest = len - pos - 1;
        if (len - pos > 2 && utf8_char_len(p + pos, rest) == 3)
            return 0;
        if (gb2312_char_len(p + pos, rest) == 2) {
            seen = 1;
            pos += 2;
        } else {
            ++pos;
        }
    }
    return seen;
}

}  // extern "C"

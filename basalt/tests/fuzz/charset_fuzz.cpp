// Every converter and detector on arbitrary bytes with arbitrary lengths and
// small exact-size output buffers: ASan sees any byte written past outlen or
// read past the input, and each result must fit the buffer and be terminated.
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "basalt.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

// A heap copy of exactly n bytes (plus the terminator bytes asked for).
std::vector<char> copy(const uint8_t *p, size_t n, size_t nul) {
    std::vector<char> v(p, p + n);
    v.resize(n + nul, 0);
    v.shrink_to_fit();
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    unsigned op = data[0] % 9;
    int outlen = data[1] % 40;
    unsigned cut = data[2];
    data += 3;
    size -= 3;
    std::vector<char> out(outlen > 0 ? outlen : 0);
    char *o = outlen > 0 ? out.data() : nullptr;
    int n = 0;
    switch (op) {
    case 0: {  // UTF-8 text: NUL-terminated, inlen at most its length
        std::vector<char> in = copy(data, size, 1);
        int inlen = static_cast<int>(strlen(in.data()));
        inlen = cut < 0x80 ? inlen : static_cast<int>(cut % (inlen + 1));
        n = charsetUTF8ToUCS2String(o, outlen, in.data(), inlen);
        check(n == 0 || (n <= outlen && n % 2 == 0 && !out[n - 1] && !out[n - 2]));
        break;
    }
    case 1: {
        std::vector<char> in = copy(data, size, 0);
        int inlen = static_cast<int>(size) - static_cast<int>(cut % 2);
        n = charsetUCS2ToUTF8String(o, outlen, in.data(), inlen);
        check(n == 0 || (n <= outlen && !out[n - 1]));
        break;
    }
    case 2: {
        std::vector<char> in = copy(data, size, 0);
        n = charsetGB2312ToUCS2String(o, outlen, in.data(), static_cast<int>(size));
        check(n == 0 || (n <= outlen && n % 2 == 0 && !out[n - 1] && !out[n - 2]));
        break;
    }
    case 3: {  // UCS-2 text ended by a 0x0000 unit
        std::vector<char> in = copy(data, size & ~size_t(1), 2);
        n = charsetUCS2ToGB2312String(o, outlen, in.data());
        check(n == 0 || (n <= outlen && !out[n - 1]));
        break;
    }
    case 4: {
        std::vector<char> in = copy(data, size, 1);
        n = charsetUTF8ToGB2312String(o, outlen, in.data(), static_cast<int>(strlen(in.data())));
        check(n == 0 || (n <= outlen && !out[n - 1]));
        break;
    }
    case 5: {
        std::vector<char> in = copy(data, size, 0);
        n = charsetGB2312ToUTF8String(o, outlen, in.data(), static_cast<int>(size));
        check(n == 0 || (n <= outlen && !out[n - 1]));
        break;
    }
    case 6: {
        std::vector<char> in = copy(data, size, 1);
        check(charsetUTF8StringLen(in.data()) <= static_cast<int>(size));
        for (const char *p = in.data(); *p;) {
            unsigned char unit[2];
            int span = charsetUTF8ToUCS2(unit, p);
            check(span >= 1 && span <= 4);
            p += strnlen(p, span);  // a span over the NUL ends the walk
            char enc[3];
            int len = charsetUCS2ToUTF8(enc, unit[0] | unit[1] << 8);
            check(len >= 1 && len <= 3);
        }
        break;
    }
    case 7: {
        std::vector<char> in = copy(data, size, 0);
        int len = static_cast<int>(size);
        isUTF8Bytes(in.data(), len);
        isGB2312Bytes(in.data(), len);
        for (int i = 0; i < len; ++i) {
            check(isUTF8Byte(in.data() + i, len - i - 1) <= 3);
            check(isGB2312Byte(in.data() + i, len - i - 1) <= 2);
        }
        break;
    }
    default: {  // GB2312 -> UCS-2 -> GB2312 keeps every assigned character
        std::vector<char> in = copy(data, size, 0);
        std::vector<char> ucs2(size * 2 + 2);
        int u = charsetGB2312ToUCS2String(ucs2.data(), ucs2.size(), in.data(), size);
        if (u == 0)
            break;
        std::vector<char> back(size + 1);
        int b = charsetUCS2ToGB2312String(back.data(), back.size(), ucs2.data());
        check(b >= 1 && b <= static_cast<int>(size) + 1);
        break;
    }
    }
    return 0;
}

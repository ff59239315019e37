// MAC and hex text parsers on arbitrary text, the conversions back, and UTF-8
// truncation: exact-size heap buffers so that ASan sees any overrun.
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "basalt.h"

namespace {
void check(bool ok) {
    if (!ok)
        abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    // Gives 0 to 23; a first byte of 50 gives 2. The same n is the byte count for the hex round
    // trip and the limit for the truncation.
    int n = data[0] % 24;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    // Growing for the terminator can leave spare capacity, which would hide a read just past the
    // end.
    text.shrink_to_fit();

    unsigned char mac[6];
    if (mac_to_hex(text.data(), mac) == 0) {
        std::vector<char> out(18);
        check(hex_to_mac(out.data(), out.size(), mac) == 0);
        unsigned char again[6];
        check(mac_to_hex(out.data(), again) == 0 && memcmp(mac, again, 6) == 0);
    }

    std::vector<unsigned char> bytes(n);
    if (hex_str_to_bytes(bytes.data(), text.data(), n) == 0) {
        std::vector<char> hex(2 * n + 1);
        check(bytes_to_hex_str(bytes.data(), n, hex.data(), hex.size()) == 0);
        // The input may mix upper and lower case digits, so case is ignored. The text may also run
        // on after the 2 * n digits compared.
        check(strncasecmp(hex.data(), text.data(), 2 * n) == 0);
    }

    std::vector<char> s(text);
    size_t before = strlen(s.data());
    int after = utf8_truncate(s.data(), n);
    // With n = 4, a text of 10 bytes may keep at most 4 and a text of 3 at most 3. An embedded
    // zero byte ends the text early for strlen.
    size_t limit = before < static_cast<size_t>(n) ? before : static_cast<size_t>(n);
    check(after >= 0 && static_cast<size_t>(after) <= limit);
    check(strlen(s.data()) == static_cast<size_t>(after));
    crc16(data, static_cast<int>(size));
    checksum(data, static_cast<unsigned>(size));
    return 0;
}

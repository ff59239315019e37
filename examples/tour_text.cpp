// Text and data utilities: a Chinese and ASCII overlay string through UTF-8,
// GB2312 and back, the detectors, crc16 and the Internet checksum, a MAC in
// text form, and a weekly arming schedule parsed and checked against now.
#include <string.h>
#include <time.h>

#include <string>

#include "basalt.h"
#include "tour.h"

namespace {

// Runs three independent checks and prints what each produced: a charset round trip, checksums
// with a MAC conversion, and a schedule parsed once intact and once damaged. Each returns 0 on
// success and run() combines them. hex() writes n bytes as two digits and a space each, so the
// result ends in a space.
std::string hex(const char *p, int n) {
    char buf[8];
    std::string s;
    for (int i = 0; i < n; ++i) {
        // Without the cast a byte such as 0xC7 can be negative as a char and would print with
        // leading F digits.
        snprintf(buf, sizeof buf, "%02X ", static_cast<unsigned char>(p[i]));
        s += buf;
    }
    return s;
}

int charsets() {
    const char *utf8 = "Camera-01 \xE5\x89\x8D\xE9\x97\xA8 12:00";  // "Camera-01 前门 12:00"
    char gb[64], back[64];
    // The returned length includes the NUL, so later calls pass n - 1. The text has 18 characters:
    // 22 bytes in UTF-8 and, at two bytes for each Chinese character, 20 plus the NUL in GB2312.
    int n = charsetUTF8ToGB2312String(gb, sizeof gb, utf8, strlen(utf8));
    printf("  UTF-8  \"%s\": %d characters in %zu bytes\n", utf8, charsetUTF8StringLen(utf8), strlen(utf8));
    printf("  GB2312 %s(%d bytes with NUL)\n", hex(gb, n - 1).c_str(), n);
    printf("  detectors: isUTF8Bytes(utf8)=%d isGB2312Bytes(utf8)=%d isGB2312Bytes(gb)=%d\n",
           isUTF8Bytes(utf8, strlen(utf8)), isGB2312Bytes(utf8, strlen(utf8)), isGB2312Bytes(gb, n - 1));
    int m = charsetGB2312ToUTF8String(back, sizeof back, gb, n - 1);
    printf("  back to UTF-8 \"%s\" (%d bytes with NUL): %s\n", back, m,
           strcmp(back, utf8) == 0 ? "identical" : "DIFFERENT");
    return strcmp(back, utf8) == 0 ? 0 : 1;
}

int bytes() {
    const char digits[] = "123456789";
    printf("  crc16(\"%s\") = 0x%04X\n", digits, crc16(digits, 9));
    // Bytes 10 and 11, the checksum field, must be zero while the sum is computed.
    unsigned char ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                          0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
    uint16_t sum = checksum(ip, sizeof ip);
    // Copied as it lies in memory, with no byte swap; a header that includes its correct checksum
    // then sums to 0.
    memcpy(ip + 10, &sum, 2);
    printf("  IPv4 header checksum stored as %02X %02X; re-check gives 0x%04X\n", ip[10], ip[11],
           checksum(ip, sizeof ip));
    unsigned char mac[6];
    // Six pairs of digits and five separators make 17 characters, plus the NUL.
    char text[18];
    mac_to_hex("00-1a-2b-3c-4d-5e", mac);
    hex_to_mac(text, sizeof text, mac);
    printf("  MAC 00-1a-2b-3c-4d-5e -> bytes -> %s\n", text);
    return crc16(digits, 9) == 0xBB3D && checksum(ip, sizeof ip) == 0 ? 0 : 1;
}

int schedule() {
    // One fixed-size slot per day, the first being Monday. The parsed plan counts from Sunday as
    // tm_wday does, so slot 0 is read back as days[1].
    static char text[ARMING_DAYS * ARMING_DAY_SLOT];
    const char *week[ARMING_DAYS] = {
        "[\"0800-1200\",\"1330-1800\"]", "[\"0800-1200\",\"1330-1800\"]", "[\"0800-1200\",\"1330-1800\"]",
        "[\"0800-1200\",\"1330-1800\"]", "[\"0800-1800\"]",               "[]",
        "[\"0000-2400\"]",
    };
    for (int d = 0; d < ARMING_DAYS; ++d)
        snprintf(text + d * ARMING_DAY_SLOT, ARMING_DAY_SLOT, "%s", week[d]);
    rec_plan plan;
    if (transform_arming_schedule(text, &plan) != 0)
        return 1;
    // Minutes since midnight: 0800-1200 is 480-720 and 1330-1800 is 810-1080.
    printf("  Monday %s -> sections %d-%d and %d-%d minutes\n", week[0], plan.days[1][0].start,
           plan.days[1][0].end, plan.days[1][1].start, plan.days[1][1].end);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    printf("  now %02d:%02d weekday %d: armed=%d\n", local.tm_hour, local.tm_min, local.tm_wday,
           check_arming_schedule(&plan));
    // Slot 1, offset 3 is the 8 of "0800", after the bracket, the quote and the first 0.
    text[ARMING_DAY_SLOT + 3] = ':';  // Tuesday: ["0:00-1200",...
    printf("  a broken Tuesday item:\n");
    fflush(stdout);
    int rc = transform_arming_schedule(text, &plan);
    printf("  -> %d\n", rc);
    printf("  region (0,0)-(10000,10000) valid=%d, with -1 valid=%d\n",
           is_valid_quadrangle(0, 0, 10000, 0, 10000, 10000, 0, 10000),
           is_valid_quadrangle(-1, 0, 10000, 0, 10000, 10000, 0, 10000));
    // Only the refusal of the damaged text counts; the armed state depends on the current time and
    // is just printed.
    return rc == -1 ? 0 : 1;
}

int run() {
    // A bitwise or does not short-circuit, so all three checks run even when one fails.
    return charsets() | bytes() | schedule();
}

}  // namespace

TOUR(40, "text and data: charsets, checksums, arming schedule", run)

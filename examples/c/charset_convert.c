/*
 * Character sets: an on-screen title in UTF-8 converted to GB2312 (what
 * older clients and the on-screen display font expect) and back, with the
 * detection helpers that tell the two apart.
 *
 * Exits 0 when the text survives the round trip and each encoding is
 * recognised as itself.
 *
 * Build: cc -std=c99 charset_convert.c $(pkg-config --cflags --libs libbasalt)
 */
#define _POSIX_C_SOURCE 200809L
#include <basalt.h>

#include <stdio.h>
#include <string.h>

/* "Pan-tilt camera 1" in Chinese, as UTF-8 bytes. */
static const char kTitle[] =
    "\xe4\xba\x91\xe5\x8f\xb0\xe6\x91\x84\xe5\x83\x8f\xe6\x9c\xba 1";

static void print_hex(const char *label, const char *bytes, int len) {
    char hex[256];
    bytes_to_hex_str((const unsigned char *)bytes, len, hex, sizeof hex);
    printf("%s (%d bytes): %s\n", label, len, hex);
}

int main(void) {
    char gb[64], utf8[64], ucs2[64];
    int utf8_len = (int)strlen(kTitle);
    int gb_len, back_len, ucs2_len, ok;

    printf("title: %s (%d characters)\n", kTitle, charsetUTF8StringLen(kTitle));
    print_hex("UTF-8", kTitle, utf8_len);

    /* Results count the terminator: one NUL byte here. */
    gb_len = charsetUTF8ToGB2312String(gb, (int)sizeof gb, kTitle, utf8_len) - 1;
    print_hex("GB2312", gb, gb_len);

    back_len = charsetGB2312ToUTF8String(utf8, (int)sizeof utf8, gb, gb_len) - 1;
    printf("back to UTF-8: %s\n", utf8);

    /* UCS-2: 16-bit units, little-endian, ended by one 0x0000 unit. */
    ucs2_len = charsetUTF8ToUCS2String(ucs2, (int)sizeof ucs2, kTitle, utf8_len) - 2;
    print_hex("UCS-2", ucs2, ucs2_len);

    printf("detected: UTF-8 text %s UTF-8, GB2312 text %s GB2312\n",
           isUTF8Bytes(kTitle, utf8_len) ? "is" : "is NOT",
           isGB2312Bytes(gb, gb_len) ? "is" : "is NOT");

    ok = back_len == utf8_len && memcmp(utf8, kTitle, (size_t)utf8_len) == 0 &&
         ucs2_len == 2 * charsetUTF8StringLen(kTitle) && isUTF8Bytes(kTitle, utf8_len) &&
         isGB2312Bytes(gb, gb_len);
    printf("charset_convert: %s\n", ok ? "round trip ok" : "FAILED");
    return ok ? 0 : 1;
}

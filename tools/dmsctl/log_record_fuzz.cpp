// Fuzz target for the collector's line: any payload bytes and length, any
// sender. Properties: the line fits kLogLineMax untruncated, is NUL-terminated
// at the length returned, carries the record's module and text each cut at
// its field's last byte, and a smaller buffer gets a terminated prefix with
// nothing written past it.
//
// Input: 4 bytes sender, 1 byte size of the smaller buffer, then the payload.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "dms.h"
#include "log_record.h"

namespace {

constexpr size_t kHeader = 5;
constexpr uint8_t kCanary = 0xa5;

[[noreturn]] void fail(const char *what, const char *line) {
    fprintf(stderr, "log record line: %s: \"%s\"\n", what, line);
    abort();
}

std::string field(const char *p, size_t size) { return std::string(p, strnlen(p, size - 1)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeader)
        return 0;
    uint32_t from;
    memcpy(&from, data, sizeof from);
    size_t small = data[4];
    const uint8_t *payload = data + kHeader;
    uint32_t len = static_cast<uint32_t>(size - kHeader);

    char line[dmsctl::kLogLineMax];
    size_t n = dmsctl::format_log_record(payload, len, from, line, sizeof line);
    if (n + 1 >= sizeof line || line[n] != 0 || strlen(line) != n)
        fail("not terminated at its length, or cut", line);

    dms_log_record r;
    memset(&r, 0, sizeof r);
    memcpy(&r, payload, len < sizeof r ? len : sizeof r);
    std::string body = field(r.module, sizeof r.module) + ": " + field(r.text, sizeof r.text);
    if (!strstr(line, body.c_str()))
        fail("module and text not as the record holds them", line);

    char cut[256 + 1];
    memset(cut, kCanary, sizeof cut);
    size_t m = dmsctl::format_log_record(payload, len, from, cut, small);
    if (cut[small] != static_cast<char>(kCanary))
        fail("written past a small buffer", line);
    if (small > 0 && (cut[m] != 0 || m >= small || strncmp(cut, line, m) != 0))
        fail("small buffer not a terminated prefix", line);
    return 0;
}

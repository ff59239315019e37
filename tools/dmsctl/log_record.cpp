/*
 * Turns one log record's raw bytes into a printable line, working on a zeroed local copy so that a
 * short, unaligned or unterminated payload is never read past its end.
 */
#include "log_record.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "dms.h"

namespace dmsctl {

size_t format_log_record(const void *payload, uint32_t len, uint32_t from, char *out,
                         size_t outlen) {
    if (outlen == 0)
        return 0;
    dms_log_record r;
    memset(&r, 0, sizeof r);
    memcpy(&r, payload, len < sizeof r ? len : sizeof r);
    r.module[sizeof r.module - 1] = 0;
    r.text[sizeof r.text - 1] = 0;
    time_t t = time_t(r.time);
    struct tm tm;
    char when[32] = "?";
    if (localtime_r(&t, &tm) && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        strcpy(when, "?");
    int n = snprintf(out, outlen, "%s level %u code 0x%08x %s: %s%s (from %u, %u bytes)", when,
                     r.level, r.code, r.module, r.text, len == sizeof r ? "" : " [short record]",
                     from, len);
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // snprintf returns the length the full line would have had, so a line cut by a 10-byte buffer
    // reports 9.
    return static_cast<size_t>(n) < outlen ? static_cast<size_t>(n) : outlen - 1;
}

}  // namespace dmsctl

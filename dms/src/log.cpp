// The bus's log lines: the reporting function and line, then the text.
#include <stdarg.h>
#include <stdio.h>

#include "dms_internal.h"

void dms_log_at(int level, const char *func, int line, const char *fmt, ...) {
    char text[BASALT_LOG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    basalt_log(level, "[%s()]:[%d]: %s", func, line, text);
}

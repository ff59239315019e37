// Short English texts for the bus's result codes; anything else is
// described by libbasalt (unknown codes with their number).
#include "dms.h"

#include "basalt.h"

namespace {

struct CodeText {
    int code;
    const char *text;
};

constexpr CodeText kTexts[] = {
    {0, "success"},
    {DMS_ERR_FAIL, "bus: operation failed"},
    {DMS_ERR_PARAM, "bus: invalid argument"},
    {DMS_ERR_EXISTS, "bus: callback already attached to that message id"},
    {DMS_ERR_NOMEM, "bus: out of memory"},
    {DMS_ERR_RECV, "bus: nothing to receive"},
    {DMS_ERR_LENGTH, "bus: bad message length"},
    {DMS_ERR_FORMAT, "bus: bad magic, version or advertisement"},
    {DMS_ERR_CRC, "bus: CRC mismatch"},
    {DMS_ERR_NOBODY, "bus: reached nobody"},
    {DMS_ERR_PARTIAL, "bus: some subscribers missed the message"},
    {DMS_ERR_RESERVED, "bus: reserved message id"},
};

}  // namespace

extern "C" {

DMS_API const char *dms_strerror(int code) {
    for (const CodeText &t : kTexts)
        if (t.code == code)
            return t.text;
    return basalt_strerror(code);
}

}  // extern "C"

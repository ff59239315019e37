// valid_domain against a plain reading of its rule: the name scanned with
// "%254[A-Za-z0-9_.-]%254s" must convert exactly one item, then every label
// scanned with "%254[^.]%254s" must convert and hold 1..63 characters, and
// the name must not end in a dot. The scan lets trailing white space through
// ("%s" skips it); valid_domain rejects it, so names with white space only
// have to be rejected.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "basalt.h"

namespace {

int by_scanning(const char *name) {
    size_t len = strlen(name);
    if (len >= 256)
        return 0;
    char first[255] = {}, rest[255] = {};
    if (sscanf(name, "%254[A-Za-z0-9_.-]%254s", first, rest) != 1)
        return 0;
    for (size_t pos = 0; pos < len;) {
        char label[255] = {}, tail[255] = {};
        if (sscanf(name + pos, "%254[^.]%254s", label, tail) < 1)
            return 0;
        size_t n = strlen(label);
        if (n < 1 || n > 63)
            return 0;
        pos += n + 1;
        if (pos == len)
            return 0;
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string name(reinterpret_cast<const char *>(data), size);
    name.resize(strlen(name.c_str()));  // as C text: up to the first NUL
    int got = valid_domain(name.c_str());
    bool space = false;
    for (unsigned char c : name)
        space = space || isspace(c);
    if (space ? got != 0 : got != by_scanning(name.c_str())) {
        fprintf(stderr, "valid_domain(\"%s\") = %d\n", name.c_str(), got);
        abort();
    }
    return 0;
}

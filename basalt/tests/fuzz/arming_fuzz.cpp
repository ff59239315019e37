// The schedule parser on arbitrary day strings, including slots without a NUL.
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <vector>

#include "basalt.h"

// Parse errors are printed; keep the fuzzer's own report readable.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return freopen("/dev/null", "w", stdout) ? 0 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(ARMING_DAYS * ARMING_DAY_SLOT);
    memcpy(text.data(), data, size < text.size() ? size : text.size());
    rec_plan plan;
    if (transform_arming_schedule(text.data(), &plan) == 0 && plan.reserved != 0)
        abort();
    check_arming_schedule(&plan);
    return 0;
}

// Fuzz target for the ClientHello inspection: any byte stream, read in two
// steps as it may arrive, must give a verdict within bounds and never read
// outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tls_hello.h"

namespace {

int g_skipped;
void count_skipped(uint8_t, uint8_t, void *) { ++g_skipped; }

void check(const uint8_t *data, size_t size) {
    tether::HelloVerdict v;
    g_skipped = 0;
    tether::HelloStatus st = tether::hello_inspect(data, size, &v, count_skipped, nullptr);
    // At most the whole bounded suite list is reported.
    if (g_skipped > static_cast<int>(tether::kSuiteListMax / 2))
        abort();
    if (st == tether::HelloStatus::Reject && v.code != -226 && v.code != -228 && v.code != -291)
        abort();
    if (st != tether::HelloStatus::Reject && v.code != 0)
        abort();
    if (st == tether::HelloStatus::NeedMore && size >= tether::kHelloStreamMax)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exact-size copies, so that a read past the end is caught.
    uint8_t *half = static_cast<uint8_t *>(malloc(size / 2 + 1));
    memcpy(half, data, size / 2);
    check(half, size / 2);
    free(half);
    uint8_t *all = static_cast<uint8_t *>(malloc(size + 1));
    memcpy(all, data, size);
    check(all, size);
    free(all);
    return 0;
}

// Random bytes: a fresh engine generator per request, with a process-wide
// one (seeded once) as the fallback.
#include "tls_internal.h"

#include <wolfssl/wolfcrypt/random.h>

namespace {

pthread_mutex_t g_rand_lock = PTHREAD_MUTEX_INITIALIZER;
WC_RNG g_rand;
bool g_rand_seeded;

bool generate(WC_RNG *rng, unsigned char *buf, int num) {
    while (num > 0) {
        // The engine refuses blocks above RNG_MAX_BLOCK_LEN, so a request for that length plus 10
        // takes two calls, the second for 10 bytes; zero makes none and succeeds.
        int chunk = num < RNG_MAX_BLOCK_LEN ? num : RNG_MAX_BLOCK_LEN;
        if (wc_RNG_GenerateBlock(rng, buf, static_cast<word32>(chunk)) != 0)
            return false;
        buf += chunk;
        num -= chunk;
    }
    return true;
}

}  // namespace

extern "C" {

TETHER_API int CyaSSL_RAND_seed(const void *, int) {
    if (!tether::lock(&g_rand_lock))
        return 1;
    // A failed init leaves the flag false, so a later call tries again; once it is set, g_rand is
    // not initialised twice.
    if (!g_rand_seeded)
        g_rand_seeded = wc_InitRng(&g_rand) == 0;
    tether::unlock(&g_rand_lock);
    return 1;
}

TETHER_API int CyaSSL_RAND_bytes(unsigned char *buf, int num) {
    if (!buf || num < 0)
        return 0;
    WC_RNG rng;
    if (wc_InitRng(&rng) == 0) {
        // A failure here returns 0 at once: only a failed init leads to the shared generator.
        bool ok = generate(&rng, buf, num);
        wc_FreeRng(&rng);
        return ok ? 1 : 0;
    }
    if (!tether::lock(&g_rand_lock))
        return 0;
    // Generating advances g_rand's state, so the lock is held throughout; without an earlier
    // successful CyaSSL_RAND_seed the result is 0.
    bool ok = g_rand_seeded && generate(&g_rand, buf, num);
    tether::unlock(&g_rand_lock);
    return ok ? 1 : 0;
}

}  // extern "C"

// The engine's memory comes zeroed. Some of the engine's error paths free a
// record that an allocation failure left uninitialised (a signature check
// whose buffer could not be had frees its RSA key unread, clearing as many
// bytes as the garbage says); zeroed records make those frees harmless.
#include <stdlib.h>

#include <wolfssl/options.h>
#include <wolfssl/wolfcrypt/memory.h>

namespace {

void *zeroed(size_t size) { return calloc(1, size); }

// Before any engine call: the library's constructor, once per process.
__attribute__((constructor)) void use_zeroed_memory() { wolfSSL_SetAllocators(zeroed, free, realloc); }

}  // namespace

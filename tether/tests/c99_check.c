/* Compiled as strict C99: the public header must not need C++ or GNU C. */
#include "tether.h"

int main(void) {
    unsigned char buf[16];
    /* Invalid arguments fail cleanly without any engine set-up. */
    if (SSLCtxNew(0) != 0 || sslClientInit(0, 3) != 0 || sslClientClose(0) != 0)
        return 1;
    if (DerToPem(0, 1, buf, sizeof buf, SSL_PEM_CERT) != SSL_ERR_BAD_FUNC_ARG)
        return 1;
    return serverSslCnt == 0 ? 0 : 1;
}

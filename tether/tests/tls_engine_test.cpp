// The linked engine offers what the TLS policy needs: both RSA key-exchange
// suites and TLS 1.0 to 1.2, and numbers the conditions the facade passes
// through as the tests expect.
#include <gtest/gtest.h>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfcrypt/error-crypt.h>

TEST(TlsEngine, OffersBothSuitesAndTls10To12) {
    ASSERT_EQ(wolfSSL_Init(), WOLFSSL_SUCCESS);
    WOLFSSL_METHOD *(*methods[])() = {wolfTLSv1_client_method, wolfTLSv1_1_client_method,
                                      wolfTLSv1_2_client_method};
    for (auto m : methods) {
        WOLFSSL_CTX *ctx = wolfSSL_CTX_new(m());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(wolfSSL_CTX_set_cipher_list(ctx, "AES256-SHA256:AES128-SHA"), WOLFSSL_SUCCESS);
        wolfSSL_CTX_free(ctx);
    }
    WOLFSSL_CTX *ctx = wolfSSL_CTX_new(wolfTLSv1_2_server_method());
    EXPECT_EQ(wolfSSL_CTX_set_cipher_list(ctx, "AES128-SHA"), WOLFSSL_SUCCESS);
    wolfSSL_CTX_free(ctx);
}

TEST(TlsEngine, PassedThroughCodes) {
    EXPECT_EQ(ASN_NO_SIGNER_E, -188);
    EXPECT_EQ(ASN_BEFORE_DATE_E, -150);
    EXPECT_EQ(ASN_AFTER_DATE_E, -151);
}

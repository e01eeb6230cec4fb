// The Windows TLS context takes its trust anchors from the system's "ROOT"
// store (under Wine: the host's CA bundle), and SSL_CERT_FILE replaces them.
#include "gateway_client/tls_context.hpp"

#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

int anchors(boost::asio::ssl::context& context) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    return objects == nullptr ? 0 : sk_X509_OBJECT_num(objects);
}

TEST(WindowsTrust, RootStoreFillsTheContextAndVerificationIsOn) {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    auto context = gateway_client::make_client_tls_context();
    EXPECT_GT(anchors(context), 10);
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

TEST(WindowsTrust, CertFileOverridesTheRootStore) {
    const auto empty = std::filesystem::temp_directory_path() / "orvessa-empty-bundle.pem";
    { std::ofstream(empty) << ""; }
    setenv("SSL_CERT_FILE", empty.string().c_str(), 1);
    auto context = gateway_client::make_client_tls_context();
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(empty);
    EXPECT_EQ(anchors(context), 0);  // only what the file holds: nothing
    EXPECT_EQ(SSL_CTX_get_verify_mode(context.native_handle()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
}

}  // namespace

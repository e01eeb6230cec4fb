// The Windows TLS context takes its trust anchors from the system's "ROOT"
// store (under Wine: the host's CA bundle), and SSL_CERT_FILE replaces them.
// OpenSSL never reads a configuration file from its built-in directory.
#include "gateway_client/tls_context.hpp"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

// OpenSSL's built-in directory, as OpenSSL_version reports it:
// OPENSSLDIR: "/some/path"
std::string built_in_openssl_dir() {
    std::string line = OpenSSL_version(OPENSSL_DIR);
    const auto first = line.find('"');
    const auto last = line.rfind('"');
    return first == std::string::npos || last <= first ? std::string() : line.substr(first + 1, last - first - 1);
}

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using SslPtr = std::unique_ptr<SSL, Freer<SSL, SSL_free>>;

// A self-signed certificate for "localhost", valid for a day.
CertPtr make_localhost_certificate(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

// A configuration file that, if OpenSSL read it, would cap every context at
// TLS 1.0, which the client refuses: no handshake could succeed.
constexpr const char* kBreakingConfig =
    "openssl_conf = init\n"
    "[init]\nssl_conf = ssl\n"
    "[ssl]\nsystem_default = tls\n"
    "[tls]\nMaxProtocol = TLSv1\n";

TEST(WindowsTrust, ConfigFileInTheBuiltInDirectoryIsNotRead) {
    // The built-in directory has no drive, so Windows finds it on the current
    // drive: C:\var\... for a program started from C:. (Wine would take the
    // drive-less path for a path of its host, so the file is also named in
    // OPENSSL_CONF, which OpenSSL reads instead by the same implicit load.)
    const std::filesystem::path built_in = built_in_openssl_dir();
    ASSERT_FALSE(built_in.empty());
    ASSERT_FALSE(built_in.has_root_name()) << built_in;
    const std::filesystem::path dir = "C:" + built_in.string();
    const std::filesystem::path file = dir / "openssl.cnf";
    std::filesystem::create_directories(dir);
    { std::ofstream(file) << kBreakingConfig; }
    _putenv_s("OPENSSL_CONF", file.string().c_str());

    auto client = gateway_client::make_client_tls_context();  // the program's first OpenSSL use
    _putenv_s("OPENSSL_CONF", "");
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    EXPECT_NE(SSL_CTX_get_max_proto_version(client.native_handle()), TLS1_VERSION);

    // A TLS handshake with a server this client trusts still verifies.
    KeyPtr key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    CertPtr cert = make_localhost_certificate(key.get());
    ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_cert_store(client.native_handle()), cert.get()), 1);
    boost::asio::ssl::context server(boost::asio::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(server.native_handle(), cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server.native_handle(), key.get()), 1);

    SslPtr client_ssl(SSL_new(client.native_handle()));
    SslPtr server_ssl(SSL_new(server.native_handle()));
    gateway_client::expect_host(client_ssl.get(), "localhost");
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&client_bio, 0, &server_bio, 0), 1);
    SSL_set_bio(client_ssl.get(), client_bio, client_bio);  // each SSL now owns its end
    SSL_set_bio(server_ssl.get(), server_bio, server_bio);
    SSL_set_connect_state(client_ssl.get());
    SSL_set_accept_state(server_ssl.get());
    int client_done = 0;
    int server_done = 0;
    for (int round = 0; round < 20 && (client_done != 1 || server_done != 1); ++round) {
        if (client_done != 1) client_done = SSL_do_handshake(client_ssl.get());
        if (server_done != 1) server_done = SSL_do_handshake(server_ssl.get());
    }
    EXPECT_EQ(client_done, 1);
    EXPECT_EQ(server_done, 1);
    EXPECT_EQ(SSL_get_verify_result(client_ssl.get()), X509_V_OK);
    EXPECT_EQ(SSL_version(client_ssl.get()), TLS1_3_VERSION);
}

}  // namespace

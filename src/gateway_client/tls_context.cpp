#include "gateway_client/tls_context.hpp"

#include "gateway_client/failure.hpp"

#include <boost/asio/ip/address.hpp>

#include <openssl/crypto.h>

#include <cstdlib>

#if defined(_WIN32)
#include "gateway_client/windows_trust.hpp"
#elif defined(__APPLE__)
#include "gateway_client/apple_trust.hpp"
#endif

namespace gateway_client {

namespace {

bool set_and_not_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// OpenSSL reads a configuration file from its built-in directory the first
// time it is set up, unless told not to. On Windows that directory is the
// build machine's path on the current drive (C:\var\...), where any local
// user may create folders, and such a file can load a DLL into this process.
// The first OpenSSL use of the program comes through here, so OpenSSL is set
// up without any configuration file before the context exists.
void set_up_openssl() {
#if defined(_WIN32)
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
        throw GatewayFailure(FailureKind::tls, "cannot set up OpenSSL");
#endif
}

}  // namespace

boost::asio::ssl::context make_client_tls_context() {
    namespace ssl = boost::asio::ssl;
    set_up_openssl();
    ssl::context context(ssl::context::tls_client);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // SSL_CERT_FILE or SSL_CERT_DIR name the trust anchors when set, and
    // OpenSSL verifies against them. Else Linux keeps the anchors where
    // OpenSSL looks by default; macOS keeps them in its own store, where
    // OpenSSL does not look (its default paths there are Homebrew's folder
    // of the build machine); Windows decides itself, with roots it may only
    // fetch when a chain needs them, so its chain engine takes the place of
    // OpenSSL's verification.
    if (set_and_not_empty("SSL_CERT_FILE") || set_and_not_empty("SSL_CERT_DIR")) {
        context.set_default_verify_paths();
    } else {
#if defined(_WIN32)
        verify_with_windows_chain_engine(context.native_handle());
#elif defined(__APPLE__)
        add_apple_trust_anchors(context.native_handle());
#else
        context.set_default_verify_paths();
#endif
    }
    context.set_verify_mode(ssl::verify_peer);
    return context;
}

void expect_host(SSL* ssl, const std::string& host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    const bool is_address = !ec;
    if (!is_address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        throw GatewayFailure(FailureKind::tls, "cannot set the server name");
    if (SSL_set1_host(ssl, host.c_str()) != 1) throw GatewayFailure(FailureKind::tls, "cannot set the host check");
}

}  // namespace gateway_client

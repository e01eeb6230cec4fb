#include "gateway_client/tls_context.hpp"

#include "gateway_client/failure.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>

#ifdef _WIN32
#include "gateway_client/windows_trust.hpp"
#endif

namespace gateway_client {

boost::asio::ssl::context make_client_tls_context() {
    namespace ssl = boost::asio::ssl;
    ssl::context context(ssl::context::tls_client);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
#ifdef _WIN32
    // OpenSSL's default paths mean nothing on Windows: the trust anchors are
    // the system's root store, unless SSL_CERT_FILE or SSL_CERT_DIR names
    // others.
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if ((file != nullptr && *file != '\0') || (dir != nullptr && *dir != '\0'))
        context.set_default_verify_paths();
    else
        add_windows_root_certificates(context.native_handle());
#else
    context.set_default_verify_paths();
#endif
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

// The client TLS context every gateway connection uses: peer verification
// always on, trust from the system (its store's anchors; on Windows its chain
// engine's verdict; SSL_CERT_FILE and SSL_CERT_DIR honoured), and
// per-connection SNI and host-name checks.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <openssl/ssl.h>

#include <string>

namespace gateway_client {

boost::asio::ssl::context make_client_tls_context();

// Sets SNI (for names, not address literals) and the expected host name on
// one TLS connection. Throws GatewayFailure when OpenSSL refuses either.
void expect_host(SSL* ssl, const std::string& host);

}  // namespace gateway_client

// Windows only: the gateway's certificate is judged by Windows' own chain
// engine and its SSL policy, so a connection trusts what this PC trusts: the
// roots of its certificate stores, the roots Windows fetches on demand, the
// Disallowed store and revocation. OpenSSL keeps the connection; only its
// chain building is replaced. The expected host is checked by both Windows
// and OpenSSL.
#pragma once

#include <openssl/ssl.h>

namespace gateway_client {

// Makes every connection of the context verify the peer's certificate
// chain with CertGetCertificateChain and the SSL chain policy, for the host
// name or address that expect_host set on the connection.
void verify_with_windows_chain_engine(SSL_CTX* context);

}  // namespace gateway_client

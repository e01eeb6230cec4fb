// Windows only: the trust anchors of the system's "ROOT" certificate store,
// which OpenSSL's default paths do not reach on Windows.
#pragma once

#include <openssl/ssl.h>

namespace gateway_client {

// Adds every certificate of the current user's view of the "ROOT" system
// store to the context's trust store. Returns how many were added.
int add_windows_root_certificates(SSL_CTX* context);

}  // namespace gateway_client

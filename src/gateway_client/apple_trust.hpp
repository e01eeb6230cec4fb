// macOS only: the trust anchors of the Security framework, which OpenSSL's
// default paths do not reach on macOS (they point into the folder of the
// OpenSSL build, Homebrew's on the build machine).
#pragma once

#include <openssl/ssl.h>

namespace gateway_client {

// Adds the system's anchor certificates, as changed by the trust settings of
// the admin and then the user domain (a certificate trusted there becomes an
// anchor, a denied one stops being one), to the context's trust store.
// Returns how many were added.
int add_apple_trust_anchors(SSL_CTX* context);

}  // namespace gateway_client

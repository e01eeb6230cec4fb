// CERT_CHAIN_PARA declares its URL retrieval timeout only with this.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>  // SECURITY_FLAG_IGNORE_REVOCATION
// After wincrypt.h: OpenSSL's headers undo its clashing names.
#include "gateway_client/windows_trust.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace gateway_client {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Revocation is checked for every certificate below the root (the root is
// trusted as itself), as browsers on Windows do. The lists and OCSP answers
// come from the chain engine's cache or the network; all their downloads
// together may take this long, and each other download (a missing
// intermediate, a root fetched on demand) as long again, because the check
// blocks the connection's thread. A certificate shown to be revoked fails;
// when its status cannot be learnt (offline, no distribution point) the
// connection goes on.
constexpr DWORD kChainFlags = CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
constexpr DWORD kUrlRetrievalMilliseconds = 5000;

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(store, 0); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;

struct CertificateFreer {
    void operator()(const CERT_CONTEXT* certificate) const { CertFreeCertificateContext(certificate); }
};
using CertificatePtr = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

struct OpenSslFreer {
    void operator()(char* text) const { OPENSSL_free(text); }
};

// What the connection expects to reach, as expect_host set it: a host name,
// or for an address literal the address (OpenSSL keeps no name then).
struct ExpectedPeer {
    std::string host;
    std::string address;
    unsigned int host_flags = 0;
};

ExpectedPeer expected_peer(X509_STORE_CTX* ctx) {
    // The verification's parameters are the connection's own, copied in by
    // OpenSSL before it calls the verification.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    ExpectedPeer peer;
    if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0); host != nullptr) peer.host = host;
    std::unique_ptr<char, OpenSslFreer> address(X509_VERIFY_PARAM_get1_ip_asc(param));
    if (address) peer.address = address.get();
    peer.host_flags = X509_VERIFY_PARAM_get_hostflags(param);
    return peer;
}

std::string der_of(X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(certificate, &out) != length) return {};
    return der;
}

bool add_to_store(HCERTSTORE store, const std::string& der) {
    return CertAddEncodedCertificateToStore(store, kEncoding, reinterpret_cast<const BYTE*>(der.data()),
                                            static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                            nullptr) == TRUE;
}

std::wstring utf16(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                           static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

// The X509_V_ERR_* code closest to a refusal of the SSL chain policy.
int openssl_error_for(HRESULT refusal) {
    switch (refusal) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING: return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_CN_NO_MATCH: return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_EXPIRED: return X509_V_ERR_CERT_HAS_EXPIRED;
    case CRYPT_E_REVOKED: return X509_V_ERR_CERT_REVOKED;
    case CERT_E_WRONG_USAGE: return X509_V_ERR_INVALID_PURPOSE;
    case TRUST_E_EXPLICIT_DISTRUST: return X509_V_ERR_CERT_REJECTED;  // listed in the Disallowed store
    case TRUST_E_CERT_SIGNATURE: return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case TRUST_E_BASIC_CONSTRAINTS: return X509_V_ERR_INVALID_CA;
    default: return X509_V_ERR_CERT_UNTRUSTED;
    }
}

// The X509_V_ERR_* code for what the chain engine found wrong with a chain.
// A revocation status that could not be learnt is no finding.
int openssl_error_for_chain(DWORD status) {
    constexpr DWORD kUnknownRevocation = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    status &= ~(kUnknownRevocation | CERT_TRUST_IS_NOT_TIME_NESTED);
    if (status == CERT_TRUST_NO_ERROR) return X509_V_OK;
    if ((status & CERT_TRUST_IS_REVOKED) != 0) return X509_V_ERR_CERT_REVOKED;
    if ((status & CERT_TRUST_IS_EXPLICIT_DISTRUST) != 0) return X509_V_ERR_CERT_REJECTED;
    if ((status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    if ((status & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0)
        return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return X509_V_ERR_CERT_HAS_EXPIRED;
    if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return X509_V_ERR_INVALID_PURPOSE;
    return X509_V_ERR_CERT_UNTRUSTED;
}

// Windows' verdict on the leaf with the certificates the peer sent beside
// it, as an X509_V_ERR_* code.
int windows_verdict(X509* leaf, STACK_OF(X509) * sent, const ExpectedPeer& peer) {
    // The peer's certificates reach the chain engine as an extra store; the
    // anchors are the system's.
    StorePtr presented(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!presented) return X509_V_ERR_OUT_OF_MEM;
    const std::string leaf_der = der_of(leaf);
    if (leaf_der.empty()) return X509_V_ERR_CERT_UNTRUSTED;
    for (int i = 0; i < sk_X509_num(sent); ++i) {
        const std::string der = der_of(sk_X509_value(sent, i));
        if (!der.empty()) add_to_store(presented.get(), der);  // one Windows cannot read is simply not offered
    }
    CertificatePtr certificate(CertCreateCertificateContext(kEncoding, reinterpret_cast<const BYTE*>(leaf_der.data()),
                                                            static_cast<DWORD>(leaf_der.size())));
    if (!certificate) return X509_V_ERR_CERT_UNTRUSTED;

    LPSTR server_auth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof(chain_para);
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = server_auth;
    chain_para.dwUrlRetrievalTimeout = kUrlRetrievalMilliseconds;
    PCCERT_CHAIN_CONTEXT built = nullptr;
    if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, presented.get(), &chain_para, kChainFlags,
                                 nullptr, &built))
        return X509_V_ERR_CERT_UNTRUSTED;
    ChainPtr chain(built);
    // The chain's own findings decide first, so that a chain the policy
    // lets through by mistake (Wine's accepts a chain that ends without a
    // root) still fails.
    if (const int finding = openssl_error_for_chain(chain->TrustStatus.dwErrorStatus); finding != X509_V_OK)
        return finding;

    // The policy compares host names; an address literal is left to OpenSSL.
    std::wstring server_name = peer.address.empty() ? utf16(peer.host) : std::wstring();
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
    ssl_para.cbSize = sizeof(ssl_para);
    ssl_para.dwAuthType = AUTHTYPE_SERVER;
    // Revocation was judged above from the chain (revoked fails, unknown
    // does not); the policy is kept out of it, as Wine's refuses an unknown
    // status whatever the flags below say.
    ssl_para.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION;
    ssl_para.pwszServerName = server_name.empty() ? nullptr : server_name.data();
    CERT_CHAIN_POLICY_PARA policy_para{};
    policy_para.cbSize = sizeof(policy_para);
    policy_para.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy_para.pvExtraPolicyPara = &ssl_para;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy_para, &status))
        return X509_V_ERR_CERT_UNTRUSTED;
    if (status.dwError != 0) return openssl_error_for(static_cast<HRESULT>(status.dwError));
    return X509_V_OK;
}

// OpenSSL's own check of the leaf against the expected peer, so that the
// host check never rests on one engine alone.
int openssl_name_verdict(X509* leaf, const ExpectedPeer& peer) {
    if (!peer.address.empty())
        return X509_check_ip_asc(leaf, peer.address.c_str(), 0) == 1 ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH;
    if (!peer.host.empty())
        return X509_check_host(leaf, peer.host.c_str(), peer.host.size(), peer.host_flags, nullptr) == 1
                   ? X509_V_OK
                   : X509_V_ERR_HOSTNAME_MISMATCH;
    return X509_V_ERR_HOSTNAME_MISMATCH;  // a connection that names no peer is never verified
}

// Takes the place of OpenSSL's chain building and checks (1 = verified). A
// refusal leaves its X509_V_ERR_* code in the context, so the handshake ends
// with SSL_R_CERTIFICATE_VERIFY_FAILED as with OpenSSL's own verification.
int verify_peer(X509_STORE_CTX* ctx, void* /*unused*/) {
    // What the steps below leave in OpenSSL's error queue (asking for an
    // address that is not set is one) is dropped again: the handshake's
    // first error must stay its certificate failure.
    ERR_set_mark();
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    int verdict = X509_V_ERR_UNSPECIFIED;
    if (leaf != nullptr) {
        const ExpectedPeer peer = expected_peer(ctx);
        verdict = windows_verdict(leaf, X509_STORE_CTX_get0_untrusted(ctx), peer);
        if (verdict == X509_V_OK) verdict = openssl_name_verdict(leaf, peer);
    }
    ERR_pop_to_mark();
    X509_STORE_CTX_set_error(ctx, verdict);
    if (verdict == X509_V_OK) return 1;
    X509_STORE_CTX_set_error_depth(ctx, 0);
    X509_STORE_CTX_set_current_cert(ctx, leaf);
    return 0;
}

}  // namespace

void verify_with_windows_chain_engine(SSL_CTX* context) {
    SSL_CTX_set_cert_verify_callback(context, verify_peer, nullptr);
}

}  // namespace gateway_client

#include <windows.h>
#include <wincrypt.h>
// After wincrypt.h: OpenSSL's headers undo its clashing names.
#include "gateway_client/windows_trust.hpp"

#include <openssl/x509.h>

namespace gateway_client {

namespace {

// The opened system store, closed on every path.
class SystemStore {
public:
    explicit SystemStore(const wchar_t* name) : store_(CertOpenSystemStoreW(0, name)) {}
    ~SystemStore() {
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    SystemStore(const SystemStore&) = delete;
    SystemStore& operator=(const SystemStore&) = delete;
    HCERTSTORE get() const { return store_; }

private:
    HCERTSTORE store_;
};

}  // namespace

int add_windows_root_certificates(SSL_CTX* context) {
    SystemStore store(L"ROOT");
    if (store.get() == nullptr) return 0;
    X509_STORE* trust = SSL_CTX_get_cert_store(context);
    int added = 0;
    // The enumeration frees the previous context itself and ends with nullptr.
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(store.get(), nullptr); certificate != nullptr;
         certificate = CertEnumCertificatesInStore(store.get(), certificate)) {
        const unsigned char* der = certificate->pbCertEncoded;
        X509* parsed = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
        if (parsed == nullptr) continue;  // a certificate OpenSSL cannot read is no anchor
        if (X509_STORE_add_cert(trust, parsed) == 1) ++added;
        X509_free(parsed);
    }
    return added;
}

}  // namespace gateway_client

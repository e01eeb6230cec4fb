#include "gateway_client/trust_anchors.hpp"

#include <openssl/x509.h>

namespace gateway_client {

TrustVerdict trust_verdict(const std::vector<TrustSetting>& settings) {
    if (settings.empty()) return TrustVerdict::anchor;
    for (const TrustSetting& setting : settings) {
        if (setting.limited) continue;
        switch (setting.result) {
            case TrustSetting::Result::trust_root:
            case TrustSetting::Result::trust_as_root:
                return TrustVerdict::anchor;
            case TrustSetting::Result::deny:
                return TrustVerdict::distrusted;
            case TrustSetting::Result::unspecified:
            case TrustSetting::Result::invalid:
                break;
        }
    }
    return TrustVerdict::no_verdict;
}

void AnchorSet::apply(const std::string& der, TrustVerdict verdict) {
    if (verdict == TrustVerdict::anchor) anchors_.insert(der);
    if (verdict == TrustVerdict::distrusted) anchors_.erase(der);
}

int AnchorSet::add_to(SSL_CTX* context) const {
    X509_STORE* trust = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (const std::string& der : anchors_) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        X509* parsed = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
        if (parsed == nullptr) continue;  // a certificate OpenSSL cannot read is no anchor
        if (X509_STORE_add_cert(trust, parsed) == 1) ++added;
        X509_free(parsed);
    }
    return added;
}

}  // namespace gateway_client

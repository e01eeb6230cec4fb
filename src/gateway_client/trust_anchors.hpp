// The trust anchors that a system's certificate store yields, on their way
// into OpenSSL: DER certificates kept once each, and the rule by which the
// trust settings that macOS keeps per certificate and per domain (system,
// admin, user) make a certificate an anchor, take it away, or say nothing.
// Kept free of any system header, so that every system checks the rule.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace gateway_client {

// One entry of a certificate's trust settings, reduced to what a TLS client
// needs to know of it.
struct TrustSetting {
    enum class Result { trust_root, trust_as_root, deny, unspecified, invalid };

    // It holds only for another use: a policy other than TLS, one
    // application, or some host names.
    bool limited = false;
    Result result = Result::trust_root;  // an entry without a result trusts as a root
};

enum class TrustVerdict { anchor, distrusted, no_verdict };

// An empty list trusts the certificate as a root. Otherwise the first entry
// that is not limited and whose result is a root, a root by choice or a
// denial decides; limited, unspecified and invalid entries say nothing.
TrustVerdict trust_verdict(const std::vector<TrustSetting>& settings);

class AnchorSet {
public:
    void add(const std::string& der) { anchors_.insert(der); }
    // A verdict of a later domain: an anchor is added, a distrusted
    // certificate taken away, no verdict changes nothing.
    void apply(const std::string& der, TrustVerdict verdict);
    std::size_t size() const { return anchors_.size(); }
    // Adds every anchor that OpenSSL can read to the context's trust store;
    // returns how many it took.
    int add_to(SSL_CTX* context) const;

private:
    std::set<std::string> anchors_;
};

}  // namespace gateway_client

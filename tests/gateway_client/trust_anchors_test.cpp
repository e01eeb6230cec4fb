// How a certificate's trust settings make it an anchor, and how the anchors
// of the system, admin and user domains reach OpenSSL's trust store.
#include "gateway_client/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using gateway_client::AnchorSet;
using gateway_client::TrustSetting;
using gateway_client::TrustVerdict;
using Result = TrustSetting::Result;

// One row of the table below: the entries in the order they are passed to trust_verdict, and the
// verdict expected for them.
struct VerdictCase {
    const char* name;
    std::vector<TrustSetting> settings;
    TrustVerdict verdict;
};

// An empty list counts as an anchor, while a list whose entries all say nothing gives no_verdict.
// Order matters only among entries that count: {limited_deny, root} passes over the first and ends
// as anchor, {deny, root} stops at the denial.
TEST(TrustVerdict, FirstEntryForTlsThatSaysSomethingDecides) {
    const TrustSetting root{false, Result::trust_root};
    const TrustSetting as_root{false, Result::trust_as_root};
    const TrustSetting deny{false, Result::deny};
    const TrustSetting unspecified{false, Result::unspecified};
    const TrustSetting invalid{false, Result::invalid};
    // The leading true limits an entry to another use, so neither its root nor its denial may
    // count for TLS.
    const TrustSetting limited_root{true, Result::trust_root};
    const TrustSetting limited_deny{true, Result::deny};
    const VerdictCase cases[] = {
        {"no entries trust as a root", {}, TrustVerdict::anchor},
        {"a root", {root}, TrustVerdict::anchor},
        {"a root by choice", {as_root}, TrustVerdict::anchor},
        {"a denial", {deny}, TrustVerdict::distrusted},
        {"unspecified", {unspecified}, TrustVerdict::no_verdict},
        {"invalid", {invalid}, TrustVerdict::no_verdict},
        {"for another use only", {limited_root}, TrustVerdict::no_verdict},
        {"a denial for another use", {limited_deny, root}, TrustVerdict::anchor},
        {"unspecified, then a denial", {unspecified, deny}, TrustVerdict::distrusted},
        {"a denial before a root", {deny, root}, TrustVerdict::distrusted},
    };
    // The row's name goes into the failure message, since the loop runs every row in one test.
    for (const VerdictCase& c : cases) EXPECT_EQ(gateway_client::trust_verdict(c.settings), c.verdict) << c.name;
}

// A self-signed certificate as DER bytes.
std::string self_signed(const char* common_name) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) return {};
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    // This points into the certificate, which still owns it, so it is not freed here.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // Issuer equal to subject makes it self-issued. The name is copied, so the CN has to be in
    // place first.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // The signature covers the fields set above, so signing comes last.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return {};
    // A null pointer makes i2d_X509 allocate the buffer, which is released with OPENSSL_free once
    // copied.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate.get(), &der);
    if (size <= 0) return {};
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return bytes;
}

// Counts what the store itself holds. The get0 call only lends the list, so nothing is freed.
int anchors_in(SSL_CTX* context) {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
    return objects == nullptr ? 0 : sk_X509_OBJECT_num(objects);
}

TEST(AnchorSet, LaterDomainsAddAndTakeAwayAndEveryAnchorReachesOpenSsl) {
    const std::string system_root = self_signed("System Root");
    const std::string distrusted_root = self_signed("Distrusted Root");
    const std::string user_root = self_signed("User Root");
    ASSERT_FALSE(system_root.empty());

    AnchorSet anchors;
    anchors.add(system_root);
    anchors.add(system_root);  // kept once
    anchors.add(distrusted_root);
    // A verdict of anchor adds a certificate not yet in the set, making three.
    anchors.apply(user_root, TrustVerdict::anchor);
    // Distrust takes out an anchor added earlier, leaving two.
    anchors.apply(distrusted_root, TrustVerdict::distrusted);
    // No verdict leaves the earlier anchor in place.
    anchors.apply(system_root, TrustVerdict::no_verdict);
    // The set takes bytes without parsing them, so the size is three again.
    anchors.add("not a certificate");
    EXPECT_EQ(anchors.size(), 3u);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(context);
    EXPECT_EQ(anchors.add_to(context.get()), 2);  // the bytes that are no certificate are left out
    EXPECT_EQ(anchors_in(context.get()), 2);
}

}  // namespace

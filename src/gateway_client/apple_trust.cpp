// Never compiled or run so far: kept short on purpose.
#include "gateway_client/apple_trust.hpp"

#include "gateway_client/trust_anchors.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Last: the system's headers define a few macros of common words.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace gateway_client {

namespace {

struct CfRelease {
    void operator()(CFTypeRef object) const noexcept { CFRelease(object); }
};
// Owns one Core Foundation object from a Copy or Create call.
template <class Ref>
using CfOwned = std::unique_ptr<std::remove_pointer_t<Ref>, CfRelease>;

// The array's element `index`, which the array keeps.
template <class Ref>
Ref element(CFArrayRef array, CFIndex index) {
    return static_cast<Ref>(const_cast<void*>(CFArrayGetValueAtIndex(array, index)));
}

std::string der_of(SecCertificateRef certificate) {
    const CfOwned<CFDataRef> data(SecCertificateCopyData(certificate));
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                       static_cast<std::size_t>(CFDataGetLength(data.get())));
}

bool is_tls_policy(SecPolicyRef policy) {
    const CfOwned<CFDictionaryRef> properties(SecPolicyCopyProperties(policy));
    if (!properties) return false;
    const void* oid = CFDictionaryGetValue(properties.get(), kSecPolicyOid);
    return oid != nullptr && CFEqual(static_cast<CFTypeRef>(oid), kSecPolicyAppleSSL);
}

TrustSetting read_setting(CFDictionaryRef entry) {
    TrustSetting setting;
    const void* policy = CFDictionaryGetValue(entry, kSecTrustSettingsPolicy);
    if (policy != nullptr && !is_tls_policy(static_cast<SecPolicyRef>(const_cast<void*>(policy))))
        setting.limited = true;
    if (CFDictionaryContainsKey(entry, kSecTrustSettingsPolicyString) ||
        CFDictionaryContainsKey(entry, kSecTrustSettingsApplication))
        setting.limited = true;
    const void* result = CFDictionaryGetValue(entry, kSecTrustSettingsResult);
    if (result != nullptr) {
        SInt32 value = kSecTrustSettingsResultInvalid;
        CFNumberGetValue(static_cast<CFNumberRef>(result), kCFNumberSInt32Type, &value);
        switch (value) {
            case kSecTrustSettingsResultTrustRoot: setting.result = TrustSetting::Result::trust_root; break;
            case kSecTrustSettingsResultTrustAsRoot: setting.result = TrustSetting::Result::trust_as_root; break;
            case kSecTrustSettingsResultDeny: setting.result = TrustSetting::Result::deny; break;
            case kSecTrustSettingsResultUnspecified: setting.result = TrustSetting::Result::unspecified; break;
            default: setting.result = TrustSetting::Result::invalid; break;
        }
    }
    return setting;
}

// The trust settings of one domain, certificate by certificate. A domain
// without any (errSecNoTrustSettings) changes nothing.
void apply_domain(AnchorSet& anchors, SecTrustSettingsDomain domain) {
    CFArrayRef listed = nullptr;
    if (SecTrustSettingsCopyCertificates(domain, &listed) != errSecSuccess || listed == nullptr) return;
    const CfOwned<CFArrayRef> certificates(listed);
    for (CFIndex i = 0; i < CFArrayGetCount(listed); ++i) {
        const auto certificate = element<SecCertificateRef>(listed, i);
        CFArrayRef entries = nullptr;
        if (SecTrustSettingsCopyTrustSettings(certificate, domain, &entries) != errSecSuccess || entries == nullptr)
            continue;
        const CfOwned<CFArrayRef> owned_entries(entries);
        std::vector<TrustSetting> settings;
        for (CFIndex j = 0; j < CFArrayGetCount(entries); ++j)
            settings.push_back(read_setting(element<CFDictionaryRef>(entries, j)));
        const std::string der = der_of(certificate);
        if (!der.empty()) anchors.apply(der, trust_verdict(settings));
    }
}

}  // namespace

int add_apple_trust_anchors(SSL_CTX* context) {
    AnchorSet anchors;
    CFArrayRef system = nullptr;
    if (SecTrustCopyAnchorCertificates(&system) == errSecSuccess && system != nullptr) {
        const CfOwned<CFArrayRef> owned(system);
        for (CFIndex i = 0; i < CFArrayGetCount(system); ++i) {
            const std::string der = der_of(element<SecCertificateRef>(system, i));
            if (!der.empty()) anchors.add(der);
        }
    }
    // The user's word is the last.
    apply_domain(anchors, kSecTrustSettingsDomainAdmin);
    apply_domain(anchors, kSecTrustSettingsDomainUser);
    return anchors.add_to(context);
}

}  // namespace gateway_client

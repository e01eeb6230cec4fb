// An endpoint text through the endpoint policy, and the same bytes as a
// gateway token through the token rule. An accepted endpoint is always the
// trusted host over TLS or a plain local one, at the translate path, with no
// control character or blank in it; a valid token stays valid once stripped.
#include "gateway_client/endpoint_policy.hpp"
#include "request_error/request_error.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using namespace gateway_client;

    (void)split_url(text);
    try {
        const GatewayUrl url = check_endpoint(text);
        const bool tls = url.parts.scheme == "wss" && url.parts.host == trusted_gateway_host() && !url.local;
        const bool local = url.parts.scheme == "ws" && url.local;
        if (url.text != text || (!tls && !local) || url.parts.path != "/v1/translate") std::abort();
        for (unsigned char c : text)
            if (c <= 0x20 || c == 0x7f) std::abort();
    } catch (const RequestError&) {
    }

    if (valid_token(text)) {
        const std::string stripped = stripped_token(text);
        if (!valid_token(stripped) || stripped_token(stripped) != stripped) std::abort();
        if (bearer(stripped) != "Bearer " + stripped) std::abort();
    }
    return 0;
}

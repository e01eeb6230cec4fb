/*
 * Turns environment variables into checked settings and builds the local control address that
 * carries the access token.
 */
#include "quilmar/server/entry_support.hpp"

#include "platform/platform.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quilmar {

std::optional<std::string> env_value(const char* name) {
    auto value = platform::env_utf8(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

bool env_flag(const char* name) {
    const auto value = platform::env_utf8(name);
    return value && *value == "1";
}

unsigned short read_port(const char* fallback) {
    const auto raw = platform::env_utf8("LOCAL_TRANSLATOR_PORT");
    // The view borrows its characters from raw or fallback, so raw has to stay alive until parsing
    // ends.
    std::string_view text = raw ? std::string_view(*raw) : std::string_view(fallback);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // One sign is already gone, so "+-5" fails here, as does text that was only blanks.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) throw std::invalid_argument("LOCAL_TRANSLATOR_PORT is not a decimal integer");
    // Leading zeros go before the length check: "00080" leaves "80". For "000" the search gives
    // npos, min turns that into the size, and the empty result means zero.
    const auto significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    // At most five digits reach std::stoul, so it cannot overflow: 70000 passes the length test
    // but fails the range test. "-0" counts as 0.
    if (significant.size() > 5 || (negative && !significant.empty()) ||
        (!significant.empty() && std::stoul(std::string(significant)) > 65535)) {
        throw std::invalid_argument("LOCAL_TRANSLATOR_PORT is not a TCP port number (0 to 65535)");
    }
    return significant.empty() ? 0 : static_cast<unsigned short>(std::stoul(std::string(significant)));
}

std::string control_address(unsigned short port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/#" + token;
}

}  // namespace quilmar

#include "quilmar/engine/engine_routes.hpp"

#include "request_error/request_error.hpp"
#include "unicode_text/unicode_text.hpp"

#include <limits>

namespace quilmar {
namespace {

constexpr std::size_t MAX_PHRASES = 1000;
constexpr const char* TOKEN_REQUIRED = "请填写主播访问令牌。";
constexpr const char* DEVICES_REQUIRED = "请选择输入和输出设备。";
constexpr const char* GLOSSARY_INVALID = "术语格式错误。";

// A text member, trimmed; "" when absent; a malformed body when not a text.
std::string trimmed_text(const boost::json::object& body, const char* name) {
    const auto* value = body.if_contains(name);
    if (value == nullptr) return {};
    if (!value->is_string()) throw RequestError(MALFORMED_REQUEST);
    return unicode_text::trim(value->get_string());
}

// A JSON integer (no fraction or exponent; not a boolean). Integers beyond
// what the engine can name are kept as an index no device has.
std::optional<long long> integer(const boost::json::object& body, const char* name) {
    const auto* value = body.if_contains(name);
    if (value == nullptr) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64()) return std::numeric_limits<long long>::max();
    return std::nullopt;
}

gateway_client::Phrases glossary(const boost::json::object& body) {
    const auto* value = body.if_contains("phrases");
    if (value == nullptr) return {};
    if (!value->is_object() || value->get_object().size() > MAX_PHRASES) throw RequestError(GLOSSARY_INVALID);
    gateway_client::Phrases phrases;
    for (const auto& member : value->get_object()) {
        if (!member.value().is_string()) throw RequestError(GLOSSARY_INVALID);
        const std::string name(member.key());
        const std::string rendering(member.value().get_string());
        if (unicode_text::trim(name).empty() || unicode_text::trim(rendering).empty()) {
            throw RequestError(GLOSSARY_INVALID);
        }
        phrases.emplace_back(name, rendering);
    }
    return phrases;
}

}  // namespace

boost::json::object status_route(Engine& engine) {
    return engine.snapshot();
}

boost::json::object start_route(Engine& engine, const boost::json::object& body) {
    const std::string key = trimmed_text(body, "api_key");
    const std::string workspace = trimmed_text(body, "workspace_id");
    if (key.empty() || workspace.empty()) throw RequestError(TOKEN_REQUIRED);
    const auto inp = integer(body, "input_device");
    const auto out = integer(body, "output_device");
    if (!inp || !out) throw RequestError(DEVICES_REQUIRED);
    const gateway_client::Phrases phrases = glossary(body);
    engine.start(key, workspace, *inp, *out, phrases);
    return {{"ok", true}};
}

boost::json::object stop_route(Engine& engine) {
    engine.stop();
    return {{"ok", true}};
}

boost::json::object emergency_stop_route(Engine& engine) {
    engine.emergency_stop();
    return {{"ok", true}};
}

}  // namespace quilmar

#include "obs_link/link_routes.hpp"

#include "request_error/request_error.hpp"
#include "unicode_text/unicode_text.hpp"

#include <boost/json.hpp>

namespace obs_link {
namespace json = boost::json;

namespace {

const char* state_name(LinkState state) {
    switch (state) {
    case LinkState::not_found: return "not_found";
    case LinkState::connecting: return "connecting";
    case LinkState::needs_password: return "needs_password";
    case LinkState::wrong_password: return "wrong_password";
    case LinkState::too_old: return "too_old";
    case LinkState::connected: return "connected";
    }
    return "not_found";
}

}  // namespace

json::object link_report(const ObsLink& link, const ObsWatch& watch) {
    const LinkStatus status = link.status();
    const WatchView view = watch.view();
    json::object report;
    report["state"] = state_name(status.state);
    report["text"] = status.text;
    report["obs_version"] = status.obs_version;
    report["port"] = status.port;
    report["password_from_settings"] = status.password_from_settings;
    report["password_typed"] = status.password_typed;
    report["carrier"] = view.carrier ? json::value(*view.carrier) : json::value(nullptr);
    if (view.input)
        report["source"] = json::object{{"name", view.input->name}, {"kind", view.input->kind}};
    else
        report["source"] = nullptr;
    json::array checks;
    for (const auto& check : view.checks)
        checks.push_back(json::object{{"id", check.id}, {"ok", check.ok}, {"text", check.text}, {"fix", check.fixable}});
    report["checks"] = std::move(checks);
    report["meter_db"] = view.meter_db ? json::value(*view.meter_db) : json::value(nullptr);
    report["hears_nothing"] = view.hears_nothing ? json::value(*view.hears_nothing) : json::value(nullptr);
    report["streaming"] = view.streaming;
    report["stream_captions"] = view.stream_captions;
    report["captions_sent"] = view.captions_sent;
    return report;
}

json::object link_settings_route(ObsLink& link, ObsWatch& watch, const json::object& body) {
    // Every member is checked before anything changes.
    const auto* port = body.if_contains("port");
    const auto* password = body.if_contains("password");
    const auto* carrier = body.if_contains("carrier");
    const auto* captions = body.if_contains("stream_captions");
    std::optional<std::optional<unsigned>> new_port;
    if (port) {
        if (port->is_null()) new_port.emplace(std::nullopt);
        else if (port->is_int64() || port->is_uint64()) {
            const auto number = port->is_int64() ? port->as_int64() : static_cast<std::int64_t>(port->as_uint64());
            if (number < 1 || number > 65535) throw RequestError(INVALID_PORT);
            new_port.emplace(static_cast<unsigned>(number));
        } else if (port->is_double()) {
            throw RequestError(INVALID_PORT);
        } else {
            throw RequestError(MALFORMED_REQUEST);
        }
    }
    if (password && !password->is_string()) throw RequestError(MALFORMED_REQUEST);
    if (password && unicode_text::length(password->as_string()) > MAX_PASSWORD_CHARS) throw RequestError(INVALID_PASSWORD);
    std::optional<std::optional<std::string>> new_carrier;
    if (carrier) {
        if (carrier->is_null()) new_carrier.emplace(std::nullopt);
        else if (carrier->is_string()) {
            const std::string name = unicode_text::trim(std::string(carrier->as_string()));
            if (unicode_text::length(name) > MAX_INPUT_NAME_CHARS) throw RequestError(INVALID_INPUT_NAME);
            if (name.empty()) new_carrier.emplace(std::nullopt);
            else new_carrier.emplace(name);
        } else {
            throw RequestError(MALFORMED_REQUEST);
        }
    }
    if (captions && !captions->is_bool()) throw RequestError(MALFORMED_REQUEST);

    if (new_port) link.type_port(*new_port);
    if (password) {
        if (password->as_string().empty()) link.type_password(std::nullopt);
        else link.type_password(std::string(password->as_string()));
    }
    if (new_carrier) watch.set_carrier(*new_carrier);
    if (captions) watch.set_stream_captions(captions->as_bool());
    return json::object{{"ok", true}};
}

json::object setup_route(ObsWatch& watch, const json::object& body) {
    const auto* captions = body.if_contains("captions");
    if (captions && !captions->is_bool()) throw RequestError(MALFORMED_REQUEST);
    const SetupResult result = watch.set_up(captions && captions->as_bool());
    return json::object{{"ok", result.ok}, {"text", result.text}};
}

json::object fix_route(ObsWatch& watch, const json::object& body) {
    const auto* check = body.if_contains("check");
    if (!check || !check->is_string()) {
        if (check && (check->is_array() || check->is_object())) throw RequestError(MALFORMED_REQUEST);
        throw RequestError(INVALID_CHECK);
    }
    if (!fix_of(check->as_string())) throw RequestError(INVALID_CHECK);
    const SetupResult result = watch.fix(std::string(check->as_string()));
    return json::object{{"ok", result.ok}, {"text", result.text}};
}

}  // namespace obs_link

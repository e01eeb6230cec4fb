#include "gateway_client/cloud_check.hpp"

#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/failure.hpp"
#include "gateway_client/tls_context.hpp"
#include "json_text/json_text.hpp"
#include "request_error/request_error.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace gateway_client {
namespace {

using namespace std::chrono_literals;

constexpr auto CHECK_TIMEOUT = 8s;
constexpr auto CHECK_CLOSE_WAIT = 1s;
constexpr std::size_t MAX_CHECK_TRACE = 6;
constexpr std::array<int, 11> REPORTED_STATUSES{301, 302, 307, 308, 401, 403, 404, 429, 500, 502, 503};

std::string filtered_type(const std::string& name) {
    const bool plain = !name.empty() && name.size() <= 80 &&
                       std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalpha(c) || c == '_'; });
    return plain ? name : "unknown";
}

boost::json::object failed_shape(const GatewayFailure& failure, const char* stage) {
    boost::json::array trace;
    for (const auto& entry : innermost(failure.trace(), MAX_CHECK_TRACE)) trace.emplace_back(entry);
    boost::json::value status = nullptr;
    if (auto code = failure.http_status();
        code && std::find(REPORTED_STATUSES.begin(), REPORTED_STATUSES.end(), *code) != REPORTED_STATUSES.end())
        status = *code;
    return boost::json::object{{"ok", false},
                               {"category", category_of(failure.kind())},
                               {"stage", stage},
                               {"diagnostic_trace", std::move(trace)},
                               {"diagnostic_type", filtered_type(failure.type_name())},
                               {"http_status", std::move(status)}};
}

void make_transport_ready() {
    try {
        (void)make_client_tls_context();
    } catch (const std::exception&) {
        throw GatewayFailure(FailureKind::dependency, "TLS is not available");
    }
}

GatewayUrl read_endpoint() {
    try {
        return gateway_url();
    } catch (const RequestError&) {
        GatewayFailure failure(FailureKind::other, "endpoint refused");
        failure.set_type_name("EndpointRefused");
        throw failure;
    }
}

}  // namespace

boost::json::object check_connection(const boost::json::value& token, const Connector& connector) {
    if (!valid_token(token)) return {{"ok", false}, {"category", "token_format"}};
    const std::string stripped = stripped_token(std::string_view(token.as_string()));
    const char* stage = "imports";
    try {
        traced([&] { make_transport_ready(); });
        stage = "url";
        const GatewayUrl url = traced([&] { return read_endpoint(); });
        stage = "connect";
        ConnectOptions options;
        options.headers.emplace_back("Authorization", bearer(stripped));
        options.timeout = CHECK_TIMEOUT;
        std::unique_ptr<Connection> connection =
            traced([&] { return connector ? connector(url.text, options) : open_websocket(url.text, options); });
        if (!connection) throw GatewayFailure(FailureKind::other, "no connection");
        const int status = connection->handshake_status();
        connection->close(CHECK_CLOSE_WAIT);
        if (status == 101) return {{"ok", true}, {"category", "connected"}};
        return {{"ok", false}, {"category", "handshake"}};
    } catch (const GatewayFailure& failure) {
        return failed_shape(failure, stage);
    } catch (...) {
        GatewayFailure failure(FailureKind::other, "check failed");
        failure.set_type_name(exception_type_name(std::current_exception()));
        return failed_shape(failure, stage);
    }
}

boost::json::object check_connection(const boost::json::value& token) { return check_connection(token, {}); }

namespace {
boost::json::value token_member(const boost::json::object& body) {
    const auto* token = body.if_contains("token");
    return token == nullptr ? boost::json::value(nullptr) : *token;
}
}  // namespace

boost::json::value check_cloud_route(const boost::json::object& body) { return check_connection(token_member(body)); }

boost::json::value usage_route(const boost::json::object& body) { return query_usage(token_member(body)); }

}  // namespace gateway_client

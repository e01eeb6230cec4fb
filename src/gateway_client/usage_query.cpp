// The usage query: one GET to the gateway's usage endpoint over HTTPS (plain
// HTTP for a local endpoint), every wait bounded, no redirect followed, the
// body bounded to MAX_USAGE_BODY bytes.
#include "gateway_client/cloud_check.hpp"
#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/failure.hpp"
#include "gateway_client/tls_context.hpp"
#include "json_text/json_text.hpp"
#include "request_error/request_error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace gateway_client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto USAGE_TIMEOUT = 5s;
// The most the read buffer may hold at once: room for the answer's head and
// a whole usage body. The parser's own limits don't bound a chunk header or a
// trailer that never ends; this does.
constexpr std::size_t MAX_USAGE_READ = 65536;

struct UsageAddress {
    bool tls = false;
    std::string host;
    std::string port;
    std::string host_header;
};

// Runs the context until the started operation completes; throws when it
// failed.
void complete(net::io_context& ioc, const error_code& ec, const char* what) {
    ioc.restart();
    ioc.run();
    if (ec) fail(ec, what);
}

template <class Stream>
std::string exchange(net::io_context& ioc, Stream& stream, const UsageAddress& address, const std::string& authorization) {
    error_code ec;
    http::request<http::empty_body> request{http::verb::get, "/v1/usage", 11};
    request.set(http::field::host, address.host_header);
    request.set(http::field::authorization, authorization);
    request.set(http::field::connection, "close");

    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(USAGE_TIMEOUT);
    http::async_write(stream, request, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "send request");

    beast::flat_buffer buffer(MAX_USAGE_READ);
    http::response_parser<http::string_body> parser;
    parser.body_limit(MAX_USAGE_BODY);
    lowest.expires_after(USAGE_TIMEOUT);
    http::async_read_header(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "read header");
    const auto& head = parser.get();
    if (head.result_int() >= 300 && head.result_int() < 400 && NoRedirect{}.follow_up(head))
        throw GatewayFailure(FailureKind::other, "redirects are not followed");
    if (head.result_int() < 200 || head.result_int() > 299)
        throw GatewayFailure(FailureKind::http_status, "usage status", std::source_location::current(),
                             head.result_int());

    lowest.expires_after(USAGE_TIMEOUT);
    http::async_read(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc, ec, "read body");
    return parser.get().body();
}

std::string fetch_usage(const UsageAddress& address, const std::string& authorization) {
    net::io_context ioc;
    error_code ec;
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    bool resolved = false;
    resolver.async_resolve(address.host, address.port, [&](error_code e, tcp::resolver::results_type r) {
        ec = e;
        endpoints = std::move(r);
        resolved = true;
    });
    ioc.run_for(USAGE_TIMEOUT);
    if (!resolved) {
        resolver.cancel();
        ioc.restart();
        ioc.run();
        throw GatewayFailure(FailureKind::timeout, "resolving timed out");
    }
    if (ec) fail(ec, "resolve");

    if (!address.tls) {
        beast::tcp_stream stream(ioc);
        stream.expires_after(USAGE_TIMEOUT);
        stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
        complete(ioc, ec, "connect");
        return exchange(ioc, stream, address, authorization);
    }
    net::ssl::context tls = make_client_tls_context();
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    expect_host(stream.native_handle(), address.host);
    beast::get_lowest_layer(stream).expires_after(USAGE_TIMEOUT);
    beast::get_lowest_layer(stream).async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
    complete(ioc, ec, "connect");
    beast::get_lowest_layer(stream).expires_after(USAGE_TIMEOUT);
    stream.async_handshake(net::ssl::stream_base::client, [&](error_code e) { ec = e; });
    complete(ioc, ec, "TLS handshake");
    return exchange(ioc, stream, address, authorization);
}

}  // namespace

boost::json::object query_usage(const boost::json::value& token) {
    if (!valid_token(token)) throw RequestError(USAGE_TOKEN_MISSING);
    const std::string stripped = stripped_token(std::string_view(token.as_string()));
    const GatewayUrl url = gateway_url();

    UsageAddress address;
    address.tls = url.parts.scheme != "ws";
    address.host = url.parts.host;
    if (address.host.size() > 2 && address.host.front() == '[')
        address.host = address.host.substr(1, address.host.size() - 2);
    address.port = std::to_string(url.parts.port.value_or(address.tls ? 443u : 80u));
    address.host_header = url.parts.authority;

    std::string body;
    try {
        body = fetch_usage(address, bearer(stripped));
    } catch (...) {
        throw RequestError(USAGE_FAILED);
    }
    if (body.size() > MAX_USAGE_BODY) throw RequestError(USAGE_FAILED);
    auto value = json_text::parse(body);
    if (!value || !value->is_object()) throw RequestError(USAGE_FAILED);
    return std::move(value->as_object());
}

}  // namespace gateway_client

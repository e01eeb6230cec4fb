#include "start_local/running_instance.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <optional>

namespace start_local {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A status snapshot is small: the transcript keeps its last 10000 characters.
constexpr std::size_t MAX_STATUS_BODY = 256 * 1024;

// The members of this program's status snapshot.
constexpr std::array<const char*, 13> STATUS_MEMBERS = {
    "state",        "error",        "transcript",      "usage",           "running",
    "obs_listeners", "obs_issue",   "audio_bytes",     "broadcast_bytes", "obs_playback",
    "diagnostic",   "input_audio_bytes", "capture_elapsed"};

// Runs the context until the started step has completed (or the stream's
// deadline has closed it).
void complete(net::io_context& ioc) {
    ioc.restart();
    ioc.run();
}

bool connect_loopback(net::io_context& ioc, beast::tcp_stream& stream, unsigned short port) {
    error_code ec;
    stream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), [&](error_code e) { ec = e; });
    complete(ioc);
    return !ec;
}

bool ask_status(net::io_context& ioc, beast::tcp_stream& stream, unsigned short port, const std::string& token) {
    http::request<http::empty_body> request{http::verb::get, "/api/status", 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set("X-Local-Token", token);
    request.set(http::field::connection, "close");
    error_code ec;
    http::async_write(stream, request, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc);
    return !ec;
}

// The answer's body when its status is 200.
std::optional<std::string> read_answer(net::io_context& ioc, beast::tcp_stream& stream) {
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(MAX_STATUS_BODY);
    error_code ec;
    http::async_read(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    complete(ioc);
    if (ec || parser.get().result() != http::status::ok) return std::nullopt;
    return parser.release().body();
}

bool is_status_snapshot(const std::string& body) {
    error_code ec;
    const boost::json::value value = boost::json::parse(body, ec);
    if (ec || !value.is_object()) return false;
    const boost::json::object& snapshot = value.get_object();
    for (const char* member : STATUS_MEMBERS)
        if (!snapshot.contains(member)) return false;
    return snapshot.at("state").is_string() && snapshot.at("running").is_bool();
}

}  // namespace

bool running_instance(unsigned short port, const std::string& token, std::chrono::milliseconds timeout) {
    if (port == 0) return false;
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    // One time limit for all the steps together: past it the stream is
    // closed and the step under way fails.
    stream.expires_after(timeout);
    std::optional<std::string> body;
    if (connect_loopback(ioc, stream, port) && ask_status(ioc, stream, port, token)) body = read_answer(ioc, stream);
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    return body && is_status_snapshot(*body);
}

}  // namespace start_local

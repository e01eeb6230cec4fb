/*
 * Builds response bytes in memory with Beast's message types and returns them as strings, so no
 * socket is touched here. JSON replies start as a Reply, with the error and ok forms going through
 * json_reply, and serialize turns that value into bytes. A streamed response has no Reply:
 * stream_head gives just the head, and the body follows separately. Both paths share head_fields,
 * which keeps their common headers the same.
 */
#include "quilmar/server/reply.hpp"

#include "json_text/json_text.hpp"
#include "platform/platform.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/version.hpp>
#include <boost/json/object.hpp>

#include <ctime>
#include <sstream>

namespace quilmar::server {
namespace http = boost::beast::http;

namespace {

const std::string& server_name() {
    static const std::string name = "LocalTranslator " BOOST_BEAST_VERSION_STRING;
    return name;
}

// The current time as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date() {
    const std::tm utc = platform::utc_time(std::time(nullptr));
    char text[64];
    // GMT is literal text in the format, which is right only because the time was broken down as
    // UTC.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return text;
}

// Beast writes fields in the order they were set, so the order of these calls is the order in the
// response.
template <class Fields>
void head_fields(Fields& fields, std::string_view content_type) {
    fields.set(http::field::server, server_name());
    fields.set(http::field::date, http_date());
    // common: the four security headers, in this order.
    fields.set(http::field::cache_control, "no-store");
    fields.set("X-Content-Type-Options", "nosniff");
    fields.set("Content-Security-Policy",
               "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
               "base-uri 'none'; frame-ancestors 'none'");
    fields.set("Referrer-Policy", "no-referrer");
    fields.set(http::field::content_type, content_type);
}

}  // namespace

Reply json_reply(unsigned status, const boost::json::value& body) {
    return Reply{status, json_text::write(body), JSON_CONTENT};
}

Reply error_reply(unsigned status, std::string_view message) {
    return json_reply(status, boost::json::object{{"error", message}});
}

Reply ok_reply() {
    return json_reply(200, boost::json::object{{"ok", true}});
}

std::string serialize(const Reply& reply) {
    http::response<http::string_body> res;
    res.version(10);
    res.result(reply.status);
    res.keep_alive(false);
    head_fields(res, reply.content_type);
    res.body() = reply.body;
    // Runs after the body is set, because Content-Length is derived from it.
    res.prepare_payload();
    std::ostringstream out;
    out << res;
    return out.str();
}

std::string stream_head(std::string_view content_type) {
    http::response<http::empty_body> res;
    res.version(10);
    res.result(http::status::ok);
    res.keep_alive(false);
    head_fields(res, content_type);
    // At version 1.0 keep_alive(false) adds no Connection field, so it is set by hand.
    res.set(http::field::connection, "close");
    std::ostringstream out;
    out << res.base();
    return out.str();
}

}  // namespace quilmar::server

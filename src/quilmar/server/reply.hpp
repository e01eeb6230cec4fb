// The layout of every response of the local control server: status line,
// Server, Date, the four security headers, Content-Type and Content-Length,
// in that order, always HTTP/1.0.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace quilmar::server {

inline constexpr const char* JSON_CONTENT = "application/json; charset=utf-8";

struct Reply {
    unsigned status = 200;
    std::string body;
    std::string content_type = JSON_CONTENT;
};

// A JSON body written in the program's JSON text form.
Reply json_reply(unsigned status, const boost::json::value& body);
// {"error": message}
Reply error_reply(unsigned status, std::string_view message);
// 200 with {"ok": true}
Reply ok_reply();

// The complete bytes of a reply.
std::string serialize(const Reply& reply);

// The head of a streamed 200 response: no Content-Length, "Connection: close".
std::string stream_head(std::string_view content_type);

}  // namespace quilmar::server

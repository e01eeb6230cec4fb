// The head of one request as the gate sees it: method, target, header fields
// (names without regard to case; an absent field reads as empty text) and the
// raw Content-Length text, which the gate itself interprets.
#pragma once

#include <boost/asio/streambuf.hpp>
#include <boost/beast/http/fields.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quilmar::server {

struct RequestHead {
    std::string method;
    std::string target;
    boost::beast::http::fields fields;
    std::optional<std::string> content_length;

    // The first field of that name, or "" when there is none.
    std::string_view field(std::string_view name) const;
};

// Parses the head at the front of `buffer` (which ends with a blank line) and
// consumes it, leaving any body bytes behind. Nothing for a malformed head,
// which includes a second Host, X-Local-Token or Origin field and
// Content-Length fields that disagree.
std::optional<RequestHead> parse_head(boost::asio::streambuf& buffer);

// The path component of a request target read as a URL reference: scheme,
// authority, query and fragment dropped, nothing decoded.
std::string path_of(std::string_view target);

}  // namespace quilmar::server

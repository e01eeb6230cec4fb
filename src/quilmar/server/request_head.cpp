/*
 * Turns the bytes of a request's head into a RequestHead and refuses heads that two readers could
 * understand differently. parse_head cuts the head off the buffer, has without_content_length take
 * the length lines out, gives the rest to Beast's parser and then checks for repeated fields. The
 * raw length travels beside the parsed fields, not among them. path_of stands apart and works on a
 * target string alone.
 */
#include "quilmar/server/request_head.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace quilmar::server {
namespace http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // can hold, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Takes the Content-Length lines out of the head, keeping the first value:
// the gate reads that field by its own, more lenient rule. Lines that
// disagree make the head malformed (`conflict`), so that no two readers of
// one request can see different body lengths.
std::string without_content_length(std::string_view head, std::optional<std::string>& length, bool& conflict) {
    std::string kept;
    kept.reserve(head.size());
    std::size_t pos = 0;
    bool first_line = true;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        // The line keeps its CRLF, so the kept lines join up again as a valid head.
        end = end == std::string_view::npos ? head.size() : end + 2;
        std::string_view line = head.substr(pos, end - pos);
        pos = end;
        if (!first_line) {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos && iequals(line.substr(0, colon), "content-length")) {
                std::string_view value = line.substr(colon + 1);
                if (value.size() >= 2 && value.substr(value.size() - 2) == "\r\n") value.remove_suffix(2);
                // The first value is stored with its blanks, which are trimmed only to compare. "
                // 12" and "12 " agree, but "12" and "012" conflict, because they are compared as
                // text.
                if (!length) length = std::string(value);
                else if (trim_blanks(*length) != trim_blanks(value)) conflict = true;
                continue;
            }
        }
        first_line = false;
        kept.append(line);
    }
    return kept;
}

}  // namespace

// The view points into this head's own fields, so it must not outlive them. A field present with
// an empty value looks the same as an absent one.
std::string_view RequestHead::field(std::string_view name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return {};
    return {it->value().data(), it->value().size()};
}

std::optional<RequestHead> parse_head(boost::asio::streambuf& buffer) {
    const auto begin = boost::asio::buffers_begin(buffer.data());
    const auto end = boost::asio::buffers_end(buffer.data());
    // Copied before consume() below, which invalidates the buffer's iterators.
    const std::string all(begin, end);
    const std::size_t head_size = all.find("\r\n\r\n");
    if (head_size == std::string::npos) return std::nullopt;
    // Runs before the checks, so a malformed head is consumed too; only a missing blank line
    // leaves the buffer untouched.
    buffer.consume(head_size + 4);

    RequestHead head;
    bool conflicting_length = false;
    const std::string text = without_content_length(std::string_view(all).substr(0, head_size + 4),
                                                    head.content_length, conflicting_length);
    if (conflicting_length) return std::nullopt;

    http::request_parser<http::empty_body> parser;
    parser.eager(false);
    // Replaces Beast's default limit with one just above this text's size, so a long head is not
    // refused for its length here.
    parser.header_limit(static_cast<std::uint32_t>(text.size() + 1));
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(text), ec);
    // need_more is no failure in itself; whether the header is complete decides.
    if (ec && ec != http::error::need_more) return std::nullopt;
    if (!parser.is_header_done()) return std::nullopt;

    auto& request = parser.get();
    head.method = std::string(request.method_string());
    head.target = std::string(request.target());
    head.fields = request.base();
    // The gate reads one value of each of these; a second one would leave it
    // to chance which value is checked.
    for (const char* name : {"Host", "X-Local-Token", "Origin"}) {
        // Names match without regard to case, so "Host" and "host" count as two fields.
        const auto [first, last] = head.fields.equal_range(name);
        if (first != last && std::next(first) != last) return std::nullopt;
    }
    return head;
}

std::string path_of(std::string_view target) {
    std::string_view rest = target;
    // scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        const std::string_view scheme = rest.substr(0, colon);
        const bool valid = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
        if (valid) rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t authority_end = rest.find_first_of("/?#");
        rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    }
    return std::string(rest.substr(0, rest.find_first_of("?#")));
}

}  // namespace quilmar::server

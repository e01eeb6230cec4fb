/*
 * Builds request text, sends it over a plain blocking connect and write, then collects the answer
 * until the server closes, an error occurs or the time is up. Whatever arrived by then goes
 * through parse_response, so a partial or empty answer is returned as a RawResponse rather than
 * reported as an error. Parsing is deliberately small: it splits at line breaks and colons and
 * leaves the body as received, without decoding chunks or checking Content-Length.
 */
#include "http_client.hpp"
#include "time_scale.hpp"

#include "platform/platform.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace test_support {

std::string RawResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // The sizes are compared first because std::equal reads as many characters from `name` as
        // `key` has.
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                // std::tolower is undefined for negative values, which a plain char above 127 can
                // be.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    // An absent header and one with an empty value look the same to the caller; `headers` tells
    // them apart.
    return {};
}

RawResponse parse_response(std::string raw) {
    RawResponse response;
    response.received = !raw.empty();
    response.raw = raw;
    const auto head_end = raw.find("\r\n\r\n");
    // Without a blank line head_end is npos, so everything received counts as head and the body
    // stays empty.
    const std::string head = raw.substr(0, head_end);
    response.body = head_end == std::string::npos ? std::string{} : raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    response.status_line = head.substr(0, pos);
    // In "HTTP/1.1 200 OK" the code takes positions 9 to 11, hence at least 12 characters. A
    // shorter line leaves status at 0; three characters that do not start with a number make
    // std::stoi throw.
    if (response.status_line.size() >= 12) response.status = std::stoi(response.status_line.substr(9, 3));
    // `pos` stands on the line break before the next header. It becomes npos after the last line,
    // which ends the loop.
    while (pos != std::string::npos && pos + 2 <= head.size()) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        // `pos` has already moved on, so skipping a line without a colon cannot loop forever.
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // One leading space is dropped; further blanks stay visible to the test.
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    return response;
}

RawResponse send_raw(unsigned short port, const std::string& request, std::chrono::milliseconds timeout) {
    namespace asio = boost::asio;
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), port});  // throws when refused
    boost::system::error_code ec;
    // The write error is dropped on purpose, so that an early refusal can still be read below.
    asio::write(socket, asio::buffer(request), ec);  // the server may refuse before reading it all
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(timeout);
    char buffer[8192];
    // Set only after the write, which is meant to block until the request is out. From here on a
    // read must not block past the deadline.
    socket.non_blocking(true, ec);
    for (;;) {
        // The limit covers the whole answer, not each read, so a server sending slowly cannot
        // extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (platform::wait_socket(socket.native_handle(), false, left) != platform::SocketWait::ready) break;
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        // A socket reported ready may still have nothing to read; the loop then waits again for
        // the time left.
        if (ec == asio::error::would_block) continue;
        // The server's close arrives as an end-of-file error, so this is also the normal way out,
        // with the bytes so far kept.
        if (ec || n == 0) break;
        raw.append(buffer, n);
    }
    socket.close(ec);
    return parse_response(std::move(raw));
}

std::string get_request(unsigned short port, const std::string& target, const std::string& token,
                        const std::string& extra_headers) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) request += "X-Local-Token: " + token + "\r\n";
    // The final line break forms the blank line that ends the head, so each line in
    // `extra_headers` must bring its own "\r\n". An empty token leaves its header out altogether.
    return request + extra_headers + "\r\n";
}

std::string post_request(unsigned short port, const std::string& target, const std::string& token,
                         const std::string& body, const std::string& extra_headers) {
    // Host and Origin name the same address and port, as in a request from a page the server
    // itself delivered.
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nOrigin: " + origin + "\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) request += "X-Local-Token: " + token + "\r\n";
    return request + extra_headers + "\r\n" + body;
}

}  // namespace test_support

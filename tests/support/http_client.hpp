// A bare HTTP client for tests: sends exactly the bytes it is given over a
// real socket to 127.0.0.1 and reads the answer until the server closes.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct RawResponse {
    bool received = false;  // any byte came back
    std::string raw;        // everything the server sent
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;

    // The first header of that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
};

// Sends `request` and reads until the server closes the connection or
// `timeout` passes.
RawResponse send_raw(unsigned short port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Builders for well-formed requests to 127.0.0.1:port.
std::string get_request(unsigned short port, const std::string& target, const std::string& token,
                        const std::string& extra_headers = "");
std::string post_request(unsigned short port, const std::string& target, const std::string& token,
                         const std::string& body, const std::string& extra_headers = "");

// Splits raw response bytes into status, headers and body.
RawResponse parse_response(std::string raw);

}  // namespace test_support

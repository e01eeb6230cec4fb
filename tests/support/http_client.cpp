#include "http_client.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace test_support {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr Socket NO_SOCKET = INVALID_SOCKET;
constexpr int SEND_FLAGS = 0;
Socket open_socket() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? ::socket(AF_INET, SOCK_STREAM, 0) : NO_SOCKET;
}
void close_socket(Socket fd) { ::closesocket(fd); }
int wait_readable(Socket fd, int milliseconds) {
    WSAPOLLFD pfd{fd, POLLRDNORM, 0};
    return ::WSAPoll(&pfd, 1, milliseconds);
}
#else
using Socket = int;
constexpr Socket NO_SOCKET = -1;
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
Socket open_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void close_socket(Socket fd) { ::close(fd); }
int wait_readable(Socket fd, int milliseconds) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, milliseconds);
}
#endif

}  // namespace

std::string RawResponse::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            return value;
        }
    }
    return {};
}

RawResponse parse_response(std::string raw) {
    RawResponse response;
    response.received = !raw.empty();
    response.raw = raw;
    const auto head_end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, head_end);
    response.body = head_end == std::string::npos ? std::string{} : raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    response.status_line = head.substr(0, pos);
    if (response.status_line.size() >= 12) response.status = std::stoi(response.status_line.substr(9, 3));
    while (pos != std::string::npos && pos + 2 <= head.size()) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    return response;
}

RawResponse send_raw(unsigned short port, const std::string& request, std::chrono::milliseconds timeout) {
    const Socket fd = open_socket();
    if (fd == NO_SOCKET) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(fd);
        throw std::runtime_error("connect");
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, static_cast<int>(request.size() - sent), SEND_FLAGS);
        if (n <= 0) break;  // the server may refuse before reading it all
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[8192];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (wait_readable(fd, static_cast<int>(left.count())) <= 0) break;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    close_socket(fd);
    return parse_response(std::move(raw));
}

std::string get_request(unsigned short port, const std::string& target, const std::string& token,
                        const std::string& extra_headers) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) request += "X-Local-Token: " + token + "\r\n";
    return request + extra_headers + "\r\n";
}

std::string post_request(unsigned short port, const std::string& target, const std::string& token,
                         const std::string& body, const std::string& extra_headers) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nOrigin: " + origin + "\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!token.empty()) request += "X-Local-Token: " + token + "\r\n";
    return request + extra_headers + "\r\n" + body;
}

}  // namespace test_support

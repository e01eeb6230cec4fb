// A small HTTP CONNECT proxy on 127.0.0.1 for tests. It records the request
// head of every connection and every byte a client sends (head and tunnel),
// asks for the given Proxy-Authorization value when one is set (407
// otherwise), and joins every tunnel to `upstream_port` on 127.0.0.1
// whatever authority was asked for, so a test gateway on any port can stand
// for the gateway's standard port.
#pragma once

#include "posix_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gateway_test {

// One thread accepts, and each connection gets a thread of its own that reads the head, answers it
// and then relays. Tests may read the records while tunnels are still running.
class ConnectProxy {
public:
    explicit ConnectProxy(unsigned short upstream_port, std::string authorization = "")
        : upstream_port_(upstream_port), authorization_(std::move(authorization)) {
        listener_ = test_support::tcp_socket();
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        // Binding to port 0 lets the system choose; getsockname() then writes the real port back
        // into `address`, where port_ is taken from. The acceptor thread starts only after that.
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("proxy: cannot listen");
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~ConnectProxy() {
        // The order matters. The flag is set before shutdown() wakes the blocked accept. The
        // acceptor is joined before the listener is closed, so its descriptor number cannot be
        // reused under it, and before tunnels_ is walked, since it may still be adding to it.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& tunnel : tunnels_) tunnel.join();
    }

    // The threads hold `this`, so the object must stay where it is.
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    unsigned short port() const { return port_; }
    // Counts each accepted connection, also those answered with 407 or 502.
    int connections() const { return connections_; }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    // Everything the clients sent: request heads and tunnelled bytes.
    std::string client_bytes() const {
        std::lock_guard lock(mutex_);
        return client_bytes_;
    }

private:
    static sockaddr_in loopback(unsigned short port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void accept_loop() {
        while (!stopping_) {
            const int client = test_support::accept_connection(listener_);
            // Ends the loop after the destructor's shutdown(), and on any other accept error.
            if (client < 0) return;
            ++connections_;
            // The client socket is closed here, so serve() can return from any point without
            // leaking it.
            tunnels_.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    void record(const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        client_bytes_.append(data, size);
    }

    static void send_all(int fd, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = test_support::send_quietly(fd, text.data() + sent, text.size() - sent);
            // A peer that has gone is not reported; relay() notices it at its next recv.
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    void serve(int client) {
        std::string head;
        char byte = 0;
        // Read byte by byte so that nothing after the blank line is taken: the first tunnelled
        // bytes stay in the socket for relay(). A head without an end is cut off at 8192 bytes.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
            if (::recv(client, &byte, 1, 0) != 1) return;
            record(&byte, 1);
            head += byte;
        }
        {
            // Stored before the authorization is checked, so refused requests are listed too. The
            // lock is released before any further network call.
            std::lock_guard lock(mutex_);
            heads_.push_back(head);
        }
        // The line breaks on both sides demand the exact value: if "Basic abc" is required, "Basic
        // abcd" is refused. The header name is matched in this spelling only.
        if (!authorization_.empty() &&
            head.find("\r\nProxy-Authorization: " + authorization_ + "\r\n") == std::string::npos) {
            send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n"
                             "Content-Length: 0\r\n\r\n");
            return;
        }
        const int upstream = test_support::tcp_socket();
        sockaddr_in address = loopback(upstream_port_);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            if (upstream >= 0) ::close(upstream);
            return;
        }
        // Sent only once the upstream connection stands, because the client starts its tunnel
        // traffic on this answer.
        send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
        relay(client, upstream);
        ::close(upstream);
    }

    void relay(int client, int upstream) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[16384];
        while (!stopping_) {
            // The 100 ms limit lets an idle tunnel see stopping_, so the destructor does not wait
            // for traffic.
            if (::poll(fds, 2, 100) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // A hang-up or error is also passed to recv, which then reports it and ends the
                // loop; skipping it would make poll return at once forever.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                // Index 0 is the client. What the upstream side answers is not recorded.
                if (i == 0) record(buffer, static_cast<std::size_t>(n));
                send_all(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }

    unsigned short upstream_port_;
    std::string authorization_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    // Guards heads_ and client_bytes_, which tunnels write while tests read; mutable because the
    // const getters lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::string client_bytes_;
    std::thread acceptor_;
    std::vector<std::thread> tunnels_;  // only the acceptor adds, joined after it ended
};

}  // namespace gateway_test

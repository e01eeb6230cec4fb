// Beast WebSocket client behind the Connection interface. Opening runs on
// the caller's thread with a deadline on every step; afterwards one I/O
// thread per connection runs all socket operations, and the blocking calls
// wait for their completion with a bounded wait, so a receive that times out
// leaves its read pending and the connection usable.
#include "gateway_client/connection.hpp"
#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/failure.hpp"
#include "gateway_client/tls_context.hpp"
#include "platform/platform.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace gateway_client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

struct Target {
    bool tls = false;
    std::string host;         // for resolving, TLS and the host check
    std::string port;         // service for resolving
    std::string host_header;  // Host header value
    std::string path;         // request target
};

Target target_of(const std::string& url) {
    auto parts = split_url(url);
    if (!parts || (parts->scheme != "ws" && parts->scheme != "wss") || parts->host.empty())
        throw GatewayFailure(FailureKind::other, "unsupported endpoint");
    Target target;
    target.tls = parts->scheme == "wss";
    target.host = parts->host;
    if (target.host.size() > 2 && target.host.front() == '[') target.host = target.host.substr(1, target.host.size() - 2);
    const unsigned port = parts->port.value_or(target.tls ? 443u : 80u);
    target.port = std::to_string(port);
    target.host_header = parts->host + (parts->port ? ":" + target.port : "");
    target.path = parts->path.empty() ? "/" : parts->path;
    if (!parts->query.empty()) target.path += "?" + parts->query;
    return target;
}

// Runs the io_context on this thread until `done` or until `timeout` ran
// out; on a timeout the pending operation is cancelled by `cancel` and
// drained.
template <class Cancel>
bool run_until(net::io_context& ioc, const bool& done, std::chrono::milliseconds timeout, Cancel cancel) {
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
    }
    if (done) return true;
    cancel();
    ioc.restart();
    ioc.run();
    return false;
}

template <class Next>
class BeastConnection final : public Connection {
public:
    BeastConnection(const Target& target, const ConnectOptions& options, std::optional<net::ssl::context> tls)
        : tls_(std::move(tls)), ws_(make_stream()) {
        traced([&] { open(target, options); });
    }

    ~BeastConnection() override { close(std::chrono::milliseconds(0)); }

    int handshake_status() const override { return 101; }

    void set_timeout(std::chrono::milliseconds timeout) override {
        std::lock_guard lock(mutex_);
        timeout_ = timeout;
    }

    void send_text(std::string_view text) override { traced([&] { send(text, false); }); }
    void send_binary(std::string_view bytes) override { traced([&] { send(bytes, true); }); }

    Message receive() override {
        std::unique_lock lock(mutex_);
        if (closed_) throw GatewayFailure(FailureKind::closed, "connection closed");
        if (!read_pending_ && !read_ready_) {
            read_pending_ = true;
            net::post(ioc_, [this] { start_read(); });
        }
        if (!cv_.wait_for(lock, timeout_, [this] { return read_ready_ || closed_; })) throw ReceiveTimeout();
        if (!read_ready_) throw GatewayFailure(FailureKind::closed, "connection closed");
        read_ready_ = false;
        if (read_ec_ == websocket::error::closed) return Message{Message::Type::closed, {}, read_close_code_};
        if (read_ec_) fail(read_ec_, "receive");
        Message message{read_text_ ? Message::Type::text : Message::Type::binary,
                        beast::buffers_to_string(read_buffer_.data())};
        read_buffer_.consume(read_buffer_.size());
        return message;
    }

    void close(std::chrono::milliseconds wait) noexcept override {
        std::lock_guard closing(close_mutex_);
        if (!io_thread_.joinable()) return;
        try {
            bool close_done = false;
            net::post(ioc_, [this, &close_done] {
                if (!ws_.is_open()) {
                    std::lock_guard lock(mutex_);
                    close_done = true;
                    cv_.notify_all();
                    return;
                }
                ws_.async_close(websocket::close_code::normal, [this, &close_done](error_code) {
                    std::lock_guard lock(mutex_);
                    close_done = true;
                    cv_.notify_all();
                });
            });
            {
                std::unique_lock lock(mutex_);
                cv_.wait_for(lock, wait, [&] { return close_done; });
            }
            net::post(ioc_, [this] {
                error_code ignored;
                auto& socket = beast::get_lowest_layer(ws_).socket();
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            });
            work_.reset();
            io_thread_.join();
        } catch (...) {
            work_.reset();
            ioc_.stop();
            if (io_thread_.joinable()) io_thread_.join();
        }
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    websocket::stream<Next> make_stream() {
        if constexpr (std::is_same_v<Next, beast::tcp_stream>)
            return websocket::stream<Next>(ioc_);
        else
            return websocket::stream<Next>(ioc_, *tls_);
    }

    void open(const Target& target, const ConnectOptions& options) {
        auto& lowest = beast::get_lowest_layer(ws_);
        error_code ec;
        bool done = false;

        tcp::resolver resolver(ioc_);
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(target.host, target.port, [&](error_code e, tcp::resolver::results_type r) {
            ec = e;
            endpoints = std::move(r);
            done = true;
        });
        if (!run_until(ioc_, done, options.timeout, [&] { resolver.cancel(); }))
            throw GatewayFailure(FailureKind::timeout, "resolving timed out");
        if (ec) fail(ec, "resolve");

        done = false;
        lowest.expires_after(options.timeout);
        lowest.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) {
            ec = e;
            done = true;
        });
        ioc_.restart();
        ioc_.run();
        if (ec) fail(ec, "connect");

        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
            expect_host(ws_.next_layer().native_handle(), target.host);
            done = false;
            lowest.expires_after(options.timeout);
            ws_.next_layer().async_handshake(net::ssl::stream_base::client, [&](error_code e) {
                ec = e;
                done = true;
            });
            ioc_.restart();
            ioc_.run();
            if (ec) fail(ec, "TLS handshake");
        }

        ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type response;
        lowest.expires_after(options.timeout);
        ws_.async_handshake(response, target.host_header, target.path, [&](error_code e) { ec = e; });
        ioc_.restart();
        ioc_.run();
        if (ec == websocket::error::upgrade_declined)
            throw GatewayFailure(FailureKind::http_status, "handshake refused", std::source_location::current(),
                                 response.result_int());
        if (ec) fail(ec, "WebSocket handshake");

        lowest.expires_never();
        ws_.read_message_max(64 * 1024 * 1024);
        ioc_.restart();
        work_.emplace(ioc_.get_executor());
        io_thread_ = std::thread([this] {
            platform::name_this_thread("cloud-ws-io");
            ioc_.run();
        });
    }

    void start_read() {
        ws_.async_read(read_buffer_, [this](error_code ec, std::size_t) {
            std::lock_guard lock(mutex_);
            read_pending_ = false;
            read_ready_ = true;
            read_ec_ = ec;
            read_text_ = ws_.got_text();
            if (ec == websocket::error::closed) read_close_code_ = ws_.reason().code;
            cv_.notify_all();
        });
    }

    void send(std::string_view data, bool binary) {
        std::unique_lock lock(mutex_);
        // One budget for the whole call: the wait for an earlier write that
        // timed out and the wait for this one together.
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        if (closed_) throw GatewayFailure(FailureKind::closed, "connection closed");
        if (!cv_.wait_until(lock, deadline, [this] { return !write_pending_ || closed_; }))
            throw GatewayFailure(FailureKind::timeout, "send timed out");
        if (closed_) throw GatewayFailure(FailureKind::closed, "connection closed");
        write_buffer_.assign(data);
        write_pending_ = true;
        const std::uint64_t number = ++write_number_;
        net::post(ioc_, [this, binary] {
            ws_.binary(binary);
            ws_.async_write(net::buffer(write_buffer_), [this](error_code ec, std::size_t) {
                std::lock_guard lock(mutex_);
                write_pending_ = false;
                write_ec_ = ec;
                ++written_number_;
                cv_.notify_all();
            });
        });
        if (!cv_.wait_until(lock, deadline, [&] { return written_number_ >= number || closed_; }))
            throw GatewayFailure(FailureKind::timeout, "send timed out");
        if (written_number_ < number) throw GatewayFailure(FailureKind::closed, "connection closed");
        if (write_ec_) fail(write_ec_, "send");
    }

    net::io_context ioc_;
    std::optional<net::ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<Next> ws_;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::thread io_thread_;

    std::mutex close_mutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::milliseconds timeout_{15000};
    bool closed_ = false;

    beast::flat_buffer read_buffer_;
    bool read_pending_ = false;
    bool read_ready_ = false;
    bool read_text_ = false;
    int read_close_code_ = 0;
    error_code read_ec_;

    std::string write_buffer_;
    bool write_pending_ = false;
    std::uint64_t write_number_ = 0;
    std::uint64_t written_number_ = 0;
    error_code write_ec_;
};

}  // namespace

std::unique_ptr<Connection> open_websocket(const std::string& url, const ConnectOptions& options) {
    return traced([&]() -> std::unique_ptr<Connection> {
        const Target target = target_of(url);
        if (!target.tls)
            return std::make_unique<BeastConnection<beast::tcp_stream>>(target, options, std::nullopt);
        return std::make_unique<BeastConnection<beast::ssl_stream<beast::tcp_stream>>>(target, options,
                                                                                      make_client_tls_context());
    });
}

}  // namespace gateway_client

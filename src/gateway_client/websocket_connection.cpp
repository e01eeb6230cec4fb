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

#include <algorithm>
#include <condition_variable>
#include <functional>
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

// How often a connection being opened asks whether its owner gave it up.
constexpr std::chrono::milliseconds ABANDON_POLL{100};

enum class StepEnd { done, timed_out, abandoned };

// Runs the io_context on this thread until `done`, until `timeout` ran out
// or until `abandoned` (asked every ABANDON_POLL) says so; in the last two
// cases the pending operation is cancelled by `cancel` and drained.
template <class Cancel>
StepEnd run_until(net::io_context& ioc, const bool& done, std::chrono::milliseconds timeout,
                  const std::function<bool()>& abandoned, Cancel cancel) {
    ioc.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    StepEnd end = StepEnd::timed_out;
    while (!done) {
        if (abandoned && abandoned()) {
            end = StepEnd::abandoned;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (ioc.run_one_until(std::min(deadline, now + ABANDON_POLL)) == 0 && ioc.stopped()) break;
    }
    if (done) return StepEnd::done;
    cancel();
    ioc.restart();
    ioc.run();
    return end;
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

    std::optional<std::size_t> unread_bytes() const noexcept override {
        std::lock_guard lock(mutex_);
        if (!socket_) return std::nullopt;  // closed, or closing
        const std::size_t writing = write_pending_ ? write_buffer_.size() : 0;
        const auto queued = platform::unacknowledged_send_bytes(*socket_);
        if (!queued && writing == 0) return std::nullopt;
        return writing + queued.value_or(0);
    }

    void close(std::chrono::milliseconds wait) noexcept override {
        std::lock_guard closing(close_mutex_);
        if (!io_thread_.joinable()) return;
        forget_socket();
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
        const StepEnd resolved = run_until(ioc_, done, options.timeout, options.abandoned, [&] { resolver.cancel(); });
        if (resolved == StepEnd::timed_out) throw GatewayFailure(FailureKind::timeout, "resolving timed out");
        if (resolved == StepEnd::abandoned) throw GatewayFailure(FailureKind::other, "connecting abandoned");
        if (ec) fail(ec, "resolve");

        done = false;
        lowest.expires_after(options.timeout);
        lowest.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) {
            ec = e;
            done = true;
        });
        run_step(done, options);
        if (ec) fail(ec, "connect");

        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
            expect_host(ws_.next_layer().native_handle(), target.host);
            done = false;
            lowest.expires_after(options.timeout);
            ws_.next_layer().async_handshake(net::ssl::stream_base::client, [&](error_code e) {
                ec = e;
                done = true;
            });
            run_step(done, options);
            if (ec) fail(ec, "TLS handshake");
        }

        ws_.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        websocket::response_type response;
        lowest.expires_after(options.timeout);
        done = false;
        ws_.async_handshake(response, target.host_header, target.path, [&](error_code e) {
            ec = e;
            done = true;
        });
        run_step(done, options);
        if (ec == websocket::error::upgrade_declined)
            throw GatewayFailure(FailureKind::http_status, "handshake refused", std::source_location::current(),
                                 response.result_int());
        if (ec) fail(ec, "WebSocket handshake");
        expect_nothing_unoffered(response);

        lowest.expires_never();
        socket_ = lowest.socket().native_handle();
        ws_.read_message_max(64 * 1024 * 1024);
        ioc_.restart();
        work_.emplace(ioc_.get_executor());
        io_thread_ = std::thread([this] {
            platform::name_this_thread("cloud-ws-io");
            ioc_.run();
        });
    }

    // Runs one step of opening, which its stream's own timer bounds, until it
    // completes; an owner who gives the connection up meanwhile ends it at
    // once.
    void run_step(const bool& done, const ConnectOptions& options) {
        const auto step_end = run_until(ioc_, done, options.timeout + std::chrono::seconds(1), options.abandoned,
                                        [this] { beast::get_lowest_layer(ws_).cancel(); });
        if (step_end == StepEnd::abandoned) throw GatewayFailure(FailureKind::other, "connecting abandoned");
        if (step_end == StepEnd::timed_out) throw GatewayFailure(FailureKind::timeout, "connecting timed out");
    }

    // RFC 6455 4.1: the client offers no subprotocol and no extension, so an
    // answer that selects one must fail the connection. Beast leaves both
    // unchecked when it offered none.
    static void expect_nothing_unoffered(const websocket::response_type& response) {
        if (response.count(http::field::sec_websocket_protocol) != 0)
            throw GatewayFailure(FailureKind::malformed, "handshake answer selects a subprotocol never offered");
        if (response.count(http::field::sec_websocket_extensions) != 0)
            throw GatewayFailure(FailureKind::malformed, "handshake answer selects an extension never offered");
    }

    // Once the socket may close, its handle may name another one: the queue
    // query must not reach it.
    void forget_socket() noexcept {
        std::lock_guard lock(mutex_);
        socket_.reset();
    }

    void start_read() {
        ws_.async_read(read_buffer_, [this](error_code ec, std::size_t) {
            std::lock_guard lock(mutex_);
            read_pending_ = false;
            read_ready_ = true;
            read_ec_ = ec;
            if (ec) socket_.reset();  // Beast may close the socket after a failure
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
                if (ec) socket_.reset();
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
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::milliseconds timeout_{15000};
    bool closed_ = false;
    std::optional<platform::SocketHandle> socket_;  // the open socket's handle, for the queue query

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

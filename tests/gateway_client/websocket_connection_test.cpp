// The product WebSocket connection against a peer on 127.0.0.1 that stops
// reading: the bound on every blocking send.
#include "gateway_client/connection.hpp"
#include "gateway_client/failure.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Accepts one WebSocket connection, then reads nothing until told to read
// exactly one message.
class StallingPeer {
public:
    StallingPeer() : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~StallingPeer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/translate";
    }
    // The peer reads one whole message `delay` from now.
    void read_one_message_after(std::chrono::milliseconds delay) {
        std::lock_guard lock(mutex_);
        read_at_ = std::chrono::steady_clock::now() + delay;
        changed_.notify_all();
    }

private:
    void serve() {
        websocket::stream<tcp::socket> ws(acceptor_.accept());
        ws.read_message_max(0);  // no limit
        ws.accept();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || read_at_; });
        if (!stopping_) {
            changed_.wait_until(lock, *read_at_, [&] { return stopping_; });
            lock.unlock();
            beast::flat_buffer buffer;
            beast::error_code ignored;
            ws.read(buffer, ignored);
            lock.lock();
        }
        changed_.wait(lock, [&] { return stopping_; });
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::chrono::steady_clock::time_point> read_at_;
    bool stopping_ = false;
    std::thread thread_;
};

// A send after a timed-out one first waits for the earlier write; that wait
// and its own write share the one second.
TEST(WebSocketSend, WaitsAtMostOneSecondInAllAfterATimedOutSend) {
    StallingPeer peer;
    auto connection = gateway_client::open_websocket(peer.url(), {});
    connection->set_timeout(1000ms);
    const std::string message(32u << 20, 'a');  // far beyond what the socket buffers hold
    EXPECT_THROW(connection->send_binary(message), gateway_client::GatewayFailure);

    // The earlier write completes 500 ms into the next send, whose own
    // write then stalls.
    peer.read_one_message_after(500ms);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(connection->send_binary(message), gateway_client::GatewayFailure);
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 1300ms);
    connection->close(0ms);
}

}  // namespace

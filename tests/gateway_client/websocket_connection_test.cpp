// The product WebSocket connection against peers on 127.0.0.1: one that
// stops reading (the bound on every blocking send, what the socket still
// holds) and ones whose handshake answer selects what was never offered.
#include "session_support.hpp"

#include "gateway_client/connection.hpp"
#include "gateway_client/failure.hpp"
#include "gateway_client/remote_session.hpp"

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

#ifndef _WIN32  // Winsock does not tell what a socket still holds
// What the gateway has not read is counted: it grows with every message the
// stalled peer leaves in the socket buffers.
TEST(WebSocketUnread, GrowsWhileThePeerReadsNothing) {
    StallingPeer peer;
    auto connection = gateway_client::open_websocket(peer.url(), {});
    connection->set_timeout(1000ms);
    const std::string block(3200, 'a');
    std::size_t sent = 0;
    for (int i = 0; i < 200; ++i) {
        connection->send_binary(block);
        sent += block.size();
    }
    const auto unread = connection->unread_bytes();
    ASSERT_TRUE(unread.has_value());
    EXPECT_GT(*unread, 0u);
    EXPECT_LE(*unread, sent + 200 * 14);  // the frame headers with their masks at most
    connection->close(0ms);
    EXPECT_FALSE(connection->unread_bytes().has_value());  // a closed connection tells nothing
}
#endif

// Accepts one WebSocket connection whose handshake answer carries one more
// header, then waits until the client goes away.
class AnsweringPeer {
public:
    AnsweringPeer(std::string header, std::string value)
        : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
          thread_([this, header = std::move(header), value = std::move(value)] {
              try {
                  websocket::stream<tcp::socket> ws(acceptor_.accept());
                  ws.set_option(websocket::stream_base::decorator([&](websocket::response_type& response) {
                      if (!header.empty()) response.set(header, value);
                  }));
                  ws.accept();
                  beast::flat_buffer buffer;
                  beast::error_code ec;
                  ws.read(buffer, ec);  // the configure message, or the client's close
                  if (!ec) ws.write(net::buffer(std::string(R"({"type": "ready"})")), ec);
                  while (!ec) ws.read(buffer, ec);
              } catch (const std::exception&) {
                  // The client failed the connection during the handshake.
              }
          }) {}
    ~AnsweringPeer() { thread_.join(); }

    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/translate";
    }

private:
    net::io_context ioc_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

struct Answer {
    const char* name;
    const char* header;  // "" for a plain answer
    const char* value;
    bool accepted;
};

void PrintTo(const Answer& c, std::ostream* out) { *out << c.name; }

class HandshakeAnswer : public ::testing::TestWithParam<Answer> {};

// RFC 6455 4.1: the client offered no subprotocol and no extension.
TEST_P(HandshakeAnswer, SelectingWhatWasNeverOfferedFailsTheConnection) {
    const Answer& c = GetParam();
    {
        AnsweringPeer peer(c.header, c.value);
        if (c.accepted) {
            auto connection = gateway_client::open_websocket(peer.url(), {});
            EXPECT_EQ(connection->handshake_status(), 101);
            connection->close(0ms);
        } else {
            EXPECT_THROW(gateway_client::open_websocket(peer.url(), {}), gateway_client::GatewayFailure);
        }
    }
    AnsweringPeer peer(c.header, c.value);
    gateway_test::EndpointGuard endpoint(peer.url());
    gateway_client::RemoteSession session(boost::json::value(gateway_test::TOKEN), "ws", {}, {});
    if (c.accepted) {
        session.start();
        session.abort();
    } else {
        try {
            session.start();
            ADD_FAILURE() << "started";
        } catch (const gateway_client::SessionError& e) {
            EXPECT_STREQ(e.what(), gateway_client::START_FAILED);
        }
        EXPECT_EQ(session.error(), gateway_client::START_FAILED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeAnswer,
    ::testing::Values(Answer{"plain", "", "", true},
                      Answer{"subprotocol", "Sec-WebSocket-Protocol", "chat", false},
                      Answer{"permessageDeflate", "Sec-WebSocket-Extensions", "permessage-deflate", false},
                      Answer{"otherExtension", "Sec-WebSocket-Extensions", "x-webkit-deflate-frame", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The WebSocket connection a gateway session talks through, and the factory
// that opens one. The product factory is `open_websocket` (Beast over plain
// TCP or TLS); tests pass their own factory to substitute the transport.
//
// Threading contract of a Connection: one receive and one send may run at
// the same time on two threads, and close may be called from any thread at
// any moment (also while the others block); it wakes them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway_client {

struct Message {
    enum class Type { text, binary, closed };
    Type type = Type::closed;
    std::string data;
    int close_code = 0;  // Type::closed: the code of the peer's close frame (0: none)
};

// Nothing arrived within the receive timeout; the connection stays usable.
struct ReceiveTimeout : std::runtime_error {
    ReceiveTimeout() : std::runtime_error("receive timed out") {}
};

class Connection {
public:
    virtual ~Connection() = default;
    // The HTTP status that ended the opening handshake.
    virtual int handshake_status() const = 0;
    // The longest wait of each later send or receive.
    virtual void set_timeout(std::chrono::milliseconds timeout) = 0;
    // Both throw GatewayFailure (kind timeout when the wait ran out).
    virtual void send_text(std::string_view text) = 0;
    virtual void send_binary(std::string_view bytes) = 0;
    // One message; Type::closed when the peer closed the connection. Throws
    // ReceiveTimeout when nothing arrived in time, GatewayFailure otherwise.
    virtual Message receive() = 0;
    // Closing handshake with at most `wait` for the reply; never throws.
    virtual void close(std::chrono::milliseconds wait) noexcept = 0;
    // The bytes handed to this connection that the gateway has not taken
    // yet: a write still in progress and what the system's send queue
    // holds. Nothing when the transport cannot tell. Any thread; never throws.
    virtual std::optional<std::size_t> unread_bytes() const noexcept { return std::nullopt; }
};

struct ConnectOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
    std::chrono::milliseconds timeout{15000};                  // each wait while connecting
    bool origin = false;                                       // no Origin header is sent
    int max_redirects = 0;                                     // redirects are never followed
    // Asked every 100 ms while connecting; true gives the connection up at
    // once (the connector throws). None: it is never given up.
    std::function<bool()> abandoned;
};

// Opens a connection to `url` or throws (GatewayFailure for transport
// failures, with kind http_status and the status for a refused handshake).
using Connector = std::function<std::unique_ptr<Connection>(const std::string& url, const ConnectOptions&)>;

// The product connector: Beast WebSocket over TCP ("ws") or TLS ("wss") with
// certificate and host-name verification against the system trust store.
std::unique_ptr<Connection> open_websocket(const std::string& url, const ConnectOptions& options);

}  // namespace gateway_client

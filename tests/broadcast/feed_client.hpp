// The OBS page's side of the feed for tests: a loopback socket read with
// deadlines (Asio's blocking reads would wait forever), split into the
// response head and feed frames.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace feed_test {

struct Frame {
    std::uint32_t length = 0;
    std::string payload;  // only for audio frames
};

class FeedClient {
public:
    explicit FeedClient(boost::asio::ip::tcp::socket socket);

    // Bytes up to and including the blank line after the head.
    std::optional<std::string> read_head(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    std::optional<std::string> read_exact(std::size_t size, std::chrono::milliseconds timeout);
    // True when the server closes the stream with no further byte.
    bool ends(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    void close();

private:
    enum class Fill { data, end, timeout };
    Fill fill(std::chrono::steady_clock::time_point deadline);

    boost::asio::ip::tcp::socket socket_;
    std::string pending_;
};

}  // namespace feed_test

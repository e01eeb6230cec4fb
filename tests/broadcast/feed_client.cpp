#include "feed_client.hpp"

#include "platform/platform.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <array>

namespace feed_test {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

FeedClient::FeedClient(asio::ip::tcp::socket socket) : socket_(std::move(socket))
{
    socket_.non_blocking(true);
}

FeedClient::Fill FeedClient::fill(steady::time_point deadline)
{
    std::array<char, 65536> buffer;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t got = socket_.read_some(asio::buffer(buffer), ec);
        if (!ec) {
            pending_.append(buffer.data(), got);
            return Fill::data;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again)
            return Fill::end;  // end of stream or reset
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            return Fill::timeout;
        platform::wait_socket(socket_.native_handle(), false, std::chrono::milliseconds(left));
    }
}

std::optional<std::string> FeedClient::read_head(std::chrono::milliseconds timeout)
{
    const auto deadline = steady::now() + timeout;
    for (;;) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        if (fill(deadline) != Fill::data)
            return std::nullopt;
    }
}

std::optional<std::string> FeedClient::read_exact(std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = steady::now() + timeout;
    while (pending_.size() < size)
        if (fill(deadline) != Fill::data)
            return std::nullopt;
    std::string bytes = pending_.substr(0, size);
    pending_.erase(0, size);
    return bytes;
}

std::optional<Frame> FeedClient::read_frame(std::chrono::milliseconds timeout)
{
    const auto deadline = steady::now() + timeout;
    auto prefix = read_exact(4, timeout);
    if (!prefix)
        return std::nullopt;
    Frame frame;
    for (unsigned char byte : *prefix)
        frame.length = (frame.length << 8) | byte;
    if (frame.length >= 1 && frame.length <= 9600) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        auto payload = read_exact(frame.length, std::max(left, std::chrono::milliseconds(1)));
        if (!payload)
            return std::nullopt;
        frame.payload = std::move(*payload);
    }
    return frame;
}

bool FeedClient::ends(std::chrono::milliseconds timeout)
{
    const auto deadline = steady::now() + timeout;
    for (;;) {
        if (!pending_.empty())
            return false;
        switch (fill(deadline)) {
        case Fill::end:
            return true;
        case Fill::timeout:
            return false;
        case Fill::data:
            break;
        }
    }
}

void FeedClient::close()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace feed_test

#include "quilmar/broadcast/obs_routes.hpp"

#include "platform/platform.hpp"
#include "quilmar/server/reply.hpp"
#include "request_error/request_error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include <array>
#include <span>
#include <string>
#include <utility>

namespace quilmar::obs_feed {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;

// Waits until the socket can take more bytes or the deadline passes. Asio's
// own blocking writes wait without any limit, so the feed writes in
// non-blocking mode and waits here.
bool wait_writable(tcp::socket& socket, steady::time_point deadline)
{
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not zero, which would count as
    // expired too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
    if (left <= std::chrono::milliseconds::zero())
        return false;
    // Writable, or an error that the next write reports.
    return platform::wait_socket(socket.native_handle(), true, left) == platform::SocketWait::ready;
}

class FeedConnection {
public:
    FeedConnection(Broadcast& hub, tcp::socket& socket, const FeedTiming& timing)
        : hub_(hub), socket_(socket), timing_(timing), queue_(hub.subscribe())
    {
    }

    ~FeedConnection()
    {
        hub_.unsubscribe(queue_);
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    FeedConnection(const FeedConnection&) = delete;
    FeedConnection& operator=(const FeedConnection&) = delete;

    void run()
    {
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        if (ec)
            return;
        socket_.set_option(tcp::no_delay(true), ec);  // every frame goes out at once

        const std::string head = server::stream_head("application/octet-stream");
        if (!write({asio::buffer(head), asio::const_buffer()}))
            return;

        for (;;) {
            std::optional<FeedItem> item = next_item();
            if (!item) {
                if (peer_gone() || !write_frame(KEEP_ALIVE_LENGTH, {}))
                    return;
                continue;
            }
            if (std::holds_alternative<EndMarker>(*item))
                return;
            if (std::holds_alternative<HaltMarker>(*item)) {
                if (!write_frame(HALT_LENGTH, {}))
                    return;
                continue;
            }
            const std::string& bytes = *std::get<Slice>(*item).bytes;
            if (!write_frame(static_cast<std::uint32_t>(bytes.size()), asio::buffer(bytes)))
                return;
        }
    }

private:
    // The next item, or nothing after the keep-alive time without one. While
    // it waits, it looks every PEER_CHECK whether the page has gone, so that
    // a closed page leaves the listener count at once and not only at the
    // next keep-alive: a start must not count a page that is no longer there.
    std::optional<FeedItem> next_item()
    {
        static constexpr std::chrono::milliseconds PEER_CHECK{250};
        const steady::time_point keep_alive_at = steady::now() + timing_.keep_alive;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(keep_alive_at - steady::now());
            if (left <= std::chrono::milliseconds::zero())
                return std::nullopt;
            if (std::optional<FeedItem> item = queue_->take_for(std::min<std::chrono::milliseconds>(left, PEER_CHECK)))
                return item;
            if (peer_gone())
                return std::nullopt;
        }
    }

    bool write_frame(std::uint32_t length, asio::const_buffer payload)
    {
        // Most significant byte first, whatever the machine's order: a length of 9600 is sent as
        // the bytes 0, 0, 37, 128.
        const std::array<unsigned char, 4> prefix{
            static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
        // Asked before writing, because the first write after the other side has closed can still
        // succeed.
        if (peer_gone())
            return false;
        return write({asio::buffer(prefix), payload});
    }

    // Writes both buffers whole, or fails once the write time-out runs out.
    bool write(std::array<asio::const_buffer, 2> buffers)
    {
        // One deadline covers both buffers; partial progress does not extend it.
        const steady::time_point deadline = steady::now() + timing_.write_timeout;
        std::size_t first = 0;
        for (;;) {
            while (first < buffers.size() && buffers[first].size() == 0)
                ++first;
            if (first == buffers.size())
                return true;
            boost::system::error_code ec;
            std::size_t written =
                socket_.write_some(std::span<const asio::const_buffer>(buffers.data() + first, buffers.size() - first), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (!wait_writable(socket_, deadline))
                    return false;
                continue;
            }
            if (ec)
                return false;
            // A write may stop anywhere. With a 4-byte prefix and 9600 bytes of payload, 1000
            // written bytes use up the prefix and 996 of the payload, so the next turn starts 996
            // bytes into the payload.
            for (std::size_t i = first; i < buffers.size() && written > 0; ++i) {
                const std::size_t taken = std::min(written, buffers[i].size());
                buffers[i] += taken;
                written -= taken;
            }
        }
    }

    // True when the page has closed or reset its side. Reading never waits;
    // bytes the page sends after its request mean nothing and are dropped.
    bool peer_gone()
    {
        std::array<char, 512> scrap;
        // Bounded to 16 reads, at most 8192 bytes, so a page that keeps sending cannot hold up its
        // own audio; it then counts as present.
        for (int round = 0; round < 16; ++round) {
            boost::system::error_code ec;
            socket_.read_some(asio::buffer(scrap), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                return false;
            if (ec)
                return true;  // end of stream or a reset
        }
        return false;
    }

    Broadcast& hub_;
    tcp::socket& socket_;
    const FeedTiming timing_;
    const Listener queue_;
};

}  // namespace

void pcm_feed(Broadcast& hub, tcp::socket& socket, const FeedTiming& timing)
{
    FeedConnection connection(hub, socket, timing);
    connection.run();
}

boost::json::object obs_metrics(Broadcast& hub, const boost::json::object& body)
{
    // if_contains gives nullptr for an absent key, which the hub refuses by throwing, so "ok" is
    // returned only for a stored metric.
    hub.report_metric(body.if_contains("state"), body.if_contains("queued_seconds"));
    return boost::json::object{{"ok", true}};
}

boost::json::object obs_playout(Broadcast& hub, const boost::json::object& body)
{
    hub.report_playout(body.if_contains("gaps_last_minute"), body.if_contains("catching_up"));
    return boost::json::object{{"ok", true}};
}

boost::json::object obs_error(Broadcast& hub, const boost::json::object& body)
{
    const boost::json::value* kind = body.if_contains("kind");
    // Arrays and objects count as a malformed request; an absent kind, null, a number, a boolean
    // or an unknown text is an invalid issue kind.
    if (kind != nullptr && (kind->is_array() || kind->is_object()))
        throw RequestError(MALFORMED_REQUEST);
    if (kind == nullptr || !kind->is_string())
        throw RequestError(INVALID_ISSUE_KIND);

    static constexpr std::array<std::pair<std::string_view, const char*>, 3> kinds{{
        {"backlog", ISSUE_PLAYER_BACKLOG},
        {"disconnected", ISSUE_DISCONNECTED},
        {"blocked", ISSUE_PLAYBACK_BLOCKED},
    }};
    const boost::json::string& text = kind->get_string();
    for (const auto& [name, issue] : kinds) {
        if (text == name) {
            // The hub keeps an issue it already holds, so the answer is ok even when this one is
            // not stored.
            hub.report(issue);
            return boost::json::object{{"ok", true}};
        }
    }
    throw RequestError(INVALID_ISSUE_KIND);
}

}  // namespace quilmar::obs_feed

// The feed stream over real loopback sockets (each connection handed to
// pcm_feed by the test's own acceptor) and the two report routes.
#include "feed_client.hpp"
#include "quilmar/broadcast/obs_routes.hpp"

#include "request_error/request_error.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace quilmar::obs_feed;
using namespace std::chrono_literals;
using feed_test::FeedClient;
using feed_test::Frame;
using steady = std::chrono::steady_clock;

std::string pcm(std::size_t size, unsigned seed = 1)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((seed * 131 + i * 7) & 0xff);
    return bytes;
}

// Polls `condition` every millisecond for at most `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 3s)
{
    const auto give_up = steady::now() + limit;
    while (!condition()) {
        if (steady::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Connection {
    FeedTiming timing{};
    // Socket buffers this small on both ends make a reader that stops
    // reading stall the feed's writes after a few frames.
    bool small_buffers = false;
};

class FeedTest : public ::testing::Test {
protected:
    FeedClient& connect(Connection options = {})
    {
        tcp::socket client(io_);
        client.open(tcp::v4());
        if (options.small_buffers)
            client.set_option(asio::socket_base::receive_buffer_size(4096));
        client.connect(acceptor_.local_endpoint());
        tcp::socket served = acceptor_.accept();
        if (options.small_buffers)
            served.set_option(asio::socket_base::send_buffer_size(4096));

        feeds_.emplace_back([this, socket = std::move(served), timing = options.timing]() mutable {
            pcm_feed(hub_, socket, timing);
            ++ended_;
        });
        clients_.push_back(std::make_unique<FeedClient>(std::move(client)));
        FeedClient& page = *clients_.back();
        head_ = page.read_head();
        return page;
    }

    // Every feed connection thread of the test has returned.
    bool all_feeds_ended(std::chrono::milliseconds limit = 3s)
    {
        return eventually([this] { return ended_.load() == feeds_.size(); }, limit);
    }

    void TearDown() override
    {
        for (auto& page : clients_)
            page->close();
        hub_.halt();  // wakes idle feeds, which then find their page gone
        if (!all_feeds_ended(10s)) {
            ADD_FAILURE() << "a feed connection did not end";
            for (auto& feed : feeds_)
                feed.detach();
            return;
        }
        for (auto& feed : feeds_)
            feed.join();
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    Broadcast hub_;
    std::optional<std::string> head_;  // of the last connection
    std::vector<std::unique_ptr<FeedClient>> clients_;
    std::vector<std::thread> feeds_;
    std::atomic<std::size_t> ended_{0};
};

TEST_F(FeedTest, HeadThenKeepAliveAfterFourIdleSeconds)
{
    const auto connected = steady::now();
    FeedClient& page = connect();
    ASSERT_TRUE(head_);
    EXPECT_EQ(head_->rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << *head_;
    EXPECT_NE(head_->find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos) << *head_;
    EXPECT_NE(head_->find("\r\nConnection: close\r\n"), std::string::npos) << *head_;
    EXPECT_EQ(head_->find("Content-Length"), std::string::npos) << *head_;
    EXPECT_EQ(hub_.status().listeners, 1u);

    auto keep_alive = page.read_exact(4, 6s);
    const auto waited = steady::now() - connected;
    ASSERT_TRUE(keep_alive);
    EXPECT_EQ(*keep_alive, std::string(4, '\0'));
    EXPECT_GE(waited, 3900ms);
    EXPECT_LT(waited, 5s);
}

TEST_F(FeedTest, ChunkArrivesAsFramesOfItsSlicesInOrder)
{
    FeedClient& page = connect();
    const std::string chunk = pcm(20000);
    ASSERT_TRUE(hub_.send(chunk));

    for (auto [at, size] : {std::pair{0u, 9600u}, {9600u, 9600u}}) {
        auto frame = page.read_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->length, size);
        EXPECT_EQ(frame->payload, chunk.substr(at, size));
    }
    auto last = page.read_exact(4 + 800, 2s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->substr(0, 4), std::string("\x00\x00\x03\x20", 4));
    EXPECT_EQ(last->substr(4), chunk.substr(19200));
}

TEST_F(FeedTest, HaltFrameAtPrepareBeforeAudioAndAtHalt)
{
    FeedClient& page = connect();
    hub_.prepare();
    ASSERT_TRUE(hub_.send(pcm(480)));

    auto start = page.read_exact(4, 2s);
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, "\xff\xff\xff\xff");
    auto audio = page.read_frame();
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->payload, pcm(480));

    hub_.halt();
    auto stop = page.read_frame();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->length, HALT_LENGTH);
    EXPECT_EQ(hub_.status().listeners, 1u);
}

TEST_F(FeedTest, StalledReaderIsDroppedWhileOtherListenersKeepTheirAudio)
{
    FeedClient& steady_page = connect();
    FeedClient& stalled_page = connect({.small_buffers = true});
    ASSERT_EQ(hub_.status().listeners, 2u);

    std::string heard;  // what the reading page got, filled on its own thread
    std::atomic<std::size_t> heard_bytes{0};
    std::atomic<bool> stop_listening{false};
    std::thread listening([&] {
        while (!stop_listening) {
            if (auto frame = steady_page.read_frame(50ms)) {
                heard += frame->payload;
                heard_bytes = heard.size();
            }
        }
    });

    std::string sent;
    bool delivered = true;
    for (unsigned i = 0; i < 100 && delivered; ++i) {
        const std::string chunk = pcm(96000, i);
        delivered = hub_.send(chunk);
        sent += chunk;  // the reading page comes first in the hub, so it gets even the failed chunk whole
    }
    EXPECT_FALSE(delivered) << "the stalled page was never dropped";
    EXPECT_EQ(hub_.status().listeners, 1u);
    EXPECT_EQ(hub_.status().issue, ISSUE_BACKLOG);

    EXPECT_TRUE(eventually([&] { return heard_bytes.load() >= sent.size(); }));
    stop_listening = true;
    listening.join();
    EXPECT_EQ(heard.size(), sent.size());
    EXPECT_TRUE(heard == sent) << "the reading page lost or reordered audio";

    // The stalled page, reading at last: audio it was sent, no halt frame, then the end.
    std::string late;
    for (;;) {
        auto frame = stalled_page.read_frame(1s);
        if (!frame)
            break;
        ASSERT_GE(frame->length, 1u) << "only audio frames before the end";
        ASSERT_LE(frame->length, 9600u) << "no halt frame for a dropped page";
        late += frame->payload;
    }
    EXPECT_TRUE(stalled_page.ends(1s));
    EXPECT_FALSE(late.empty());
    EXPECT_EQ(sent.compare(0, late.size(), late), 0) << "the stalled page got audio out of order";
    EXPECT_TRUE(eventually([&] { return ended_.load() == 1; }));
}

TEST_F(FeedTest, HaltDropsAudioThatThePageHasNotTakenYet)
{
    FeedClient& page = connect({.small_buffers = true});
    std::this_thread::sleep_for(100ms);  // nothing read: the feed stalls in a write, audio stays queued
    ASSERT_TRUE(hub_.send(pcm(9600 * 40)));
    hub_.halt();
    std::size_t audio_frames = 0;
    for (;;) {
        auto frame = page.read_frame(500ms);
        ASSERT_TRUE(frame) << "no halt frame";
        if (frame->length == HALT_LENGTH)
            break;
        ++audio_frames;
    }
    EXPECT_LT(audio_frames, 40u);
    EXPECT_FALSE(page.read_frame(300ms)) << "audio after the halt frame";
}

TEST_F(FeedTest, WriteTimeoutCutsOffPageThatStopsReading)
{
    connect({.timing = {.write_timeout = 300ms}, .small_buffers = true});
    for (unsigned i = 0; i < 6; ++i)
        ASSERT_TRUE(hub_.send(pcm(96000, i)));  // 60 slices: the queue never fills, the socket does
    const auto stalled = steady::now();
    ASSERT_TRUE(all_feeds_ended(3s));
    EXPECT_GE(steady::now() - stalled, 200ms);
    EXPECT_EQ(hub_.status().listeners, 0u);
    EXPECT_EQ(hub_.status().issue, "") << "a write time-out is not an OBS issue";
}

TEST_F(FeedTest, PageThatDisconnectsWhileIdleLeavesAtTheNextKeepAlive)
{
    FeedClient& page = connect({.timing = {.keep_alive = 300ms}});
    ASSERT_TRUE(page.read_exact(4, 1s));  // a first keep-alive: the stream is live
    EXPECT_EQ(hub_.status().listeners, 1u);
    page.close();
    const auto closed = steady::now();
    ASSERT_TRUE(eventually([&] { return hub_.status().listeners == 0; }, 2s));
    EXPECT_LT(steady::now() - closed, 500ms) << "noticed only after a second keep-alive";
    EXPECT_TRUE(all_feeds_ended());
}

TEST_F(FeedTest, PageThatClosesBetweenKeepAlivesLeavesWithinASecond)
{
    // The default 4 s keep-alive: a start right after the OBS page went must
    // not count it, so the feed notices the close without waiting to write.
    FeedClient& page = connect();
    EXPECT_EQ(hub_.status().listeners, 1u);
    std::this_thread::sleep_for(300ms);
    page.close();
    const auto closed = steady::now();
    ASSERT_TRUE(eventually([&] { return hub_.status().listeners == 0; }, 5s));
    EXPECT_LT(steady::now() - closed, 1s);
    EXPECT_TRUE(all_feeds_ended());
}

TEST_F(FeedTest, PageThatResetsDuringAudioLeaves)
{
    FeedClient& page = connect();
    ASSERT_TRUE(hub_.send(pcm(9600)));
    ASSERT_TRUE(page.read_frame());
    page.close();
    for (unsigned i = 0; i < 5 && hub_.status().listeners > 0; ++i) {
        hub_.send(pcm(9600, i));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(eventually([&] { return hub_.status().listeners == 0; }, 1s));
    EXPECT_TRUE(all_feeds_ended());
}

// ---- POST /api/obs-error and /api/obs-metrics ----

struct ErrorCase {
    const char* name;
    const char* body;
    const char* error;  // nullptr: accepted
    const char* issue;  // the issue afterwards
};

class ObsErrorRouteTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ObsErrorRouteTest, ReportsKnownKindsOnly)
{
    const ErrorCase& c = GetParam();
    Broadcast hub;
    const boost::json::object body = boost::json::parse(c.body).as_object();
    if (c.error == nullptr) {
        EXPECT_EQ(obs_error(hub, body), (boost::json::object{{"ok", true}}));
    } else {
        try {
            obs_error(hub, body);
            ADD_FAILURE() << "accepted";
        } catch (const RequestError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    EXPECT_EQ(hub.status().issue, c.issue);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ObsErrorRouteTest,
    ::testing::Values(
        ErrorCase{"backlog", R"({"kind": "backlog", "extra": 1})", nullptr, ISSUE_PLAYER_BACKLOG},
        ErrorCase{"disconnected", R"({"kind": "disconnected"})", nullptr, ISSUE_DISCONNECTED},
        ErrorCase{"blocked", R"({"kind": "blocked"})", nullptr, ISSUE_PLAYBACK_BLOCKED},
        ErrorCase{"capitals", R"({"kind": "Blocked"})", INVALID_ISSUE_KIND, ""},
        ErrorCase{"other_text", R"({"kind": "muted"})", INVALID_ISSUE_KIND, ""},
        ErrorCase{"absent", R"({})", INVALID_ISSUE_KIND, ""},
        ErrorCase{"null", R"({"kind": null})", INVALID_ISSUE_KIND, ""},
        ErrorCase{"number", R"({"kind": 1})", INVALID_ISSUE_KIND, ""},
        ErrorCase{"boolean", R"({"kind": false})", INVALID_ISSUE_KIND, ""},
        ErrorCase{"array", R"({"kind": ["blocked"]})", MALFORMED_REQUEST, ""},
        ErrorCase{"object", R"({"kind": {"blocked": true}})", MALFORMED_REQUEST, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ObsRoutesTest, HeldIssueStaysAndTheReportIsStillOk)
{
    Broadcast hub;
    hub.report(ISSUE_BACKLOG);
    EXPECT_EQ(obs_error(hub, boost::json::parse(R"({"kind": "blocked"})").as_object()),
              (boost::json::object{{"ok", true}}));
    EXPECT_EQ(hub.status().issue, ISSUE_BACKLOG);
}

TEST(ObsRoutesTest, MetricsReportPassesBothMembersOn)
{
    Broadcast hub;
    EXPECT_EQ(obs_metrics(hub, boost::json::parse(R"({"state": "running", "queued_seconds": 0.5, "x": 1})").as_object()),
              (boost::json::object{{"ok", true}}));
    EXPECT_EQ(hub.metric_status(),
              (boost::json::object{{"state", "running"}, {"queued_seconds", 0.5}, {"fresh", true}}));
    try {
        obs_metrics(hub, boost::json::parse(R"({"queued_seconds": 0.5})").as_object());
        ADD_FAILURE() << "accepted without a state";
    } catch (const RequestError& error) {
        EXPECT_STREQ(error.what(), INVALID_PLAYER_STATE);
    }
}

}  // namespace

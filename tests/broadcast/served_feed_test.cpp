// The OBS routes behind the real local control server: the gate in front of
// the feed, the feed's frames, and the report routes' replies.
#include "feed_client.hpp"
#include "http_client.hpp"
#include "quilmar/broadcast/obs_routes.hpp"
#include "quilmar/server/local_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace quilmar::obs_feed;
using namespace std::chrono_literals;
using feed_test::FeedClient;

const std::string TOKEN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

class ServedFeedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        quilmar::server::Site site;
        site.token = TOKEN;
        site.page_dir = std::filesystem::temp_directory_path();
        site.routes.pcm = [this](tcp::socket& socket) { pcm_feed(hub_, socket); };
        // Waits until `together_` status requests are inside at once (five
        // seconds at most) and tells whether they were.
        site.routes.status = [this] {
            std::unique_lock lock(status_mutex_);
            ++inside_;
            status_changed_.notify_all();
            const bool together = status_changed_.wait_for(lock, 5s, [this] { return inside_ >= together_; });
            return quilmar::server::json_reply(200, boost::json::object{{"together", together}});
        };
        site.routes.obs_metrics = [this](const boost::json::object& body) {
            return quilmar::server::json_reply(200, obs_metrics(hub_, body));
        };
        site.routes.obs_error = [this](const boost::json::object& body) {
            return quilmar::server::json_reply(200, obs_error(hub_, body));
        };
        server_ = std::make_unique<quilmar::server::LocalServer>("127.0.0.1", 0, std::move(site));
        port_ = server_->port();
        loop_ = std::thread([this] { server_->serve_forever(); });
    }

    void TearDown() override
    {
        for (auto& page : pages_)
            page->close();
        hub_.halt();  // wakes idle feeds, which then find their page gone
        server_->shutdown();
        server_->close();
        loop_.join();
        // Feed connections run on the server's detached threads and use hub_.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (hub_.status().listeners > 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(hub_.status().listeners, 0u);
        std::this_thread::sleep_for(20ms);
    }

    FeedClient& open_feed(const std::string& token)
    {
        tcp::socket socket(io_);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
        asio::write(socket, asio::buffer(test_support::get_request(port_, "/api/pcm", token)));
        pages_.push_back(std::make_unique<FeedClient>(std::move(socket)));
        return *pages_.back();
    }

    test_support::RawResponse post(const std::string& target, const std::string& body)
    {
        return test_support::send_raw(port_, test_support::post_request(port_, target, TOKEN, body));
    }

    Broadcast hub_;
    asio::io_context io_;
    std::unique_ptr<quilmar::server::LocalServer> server_;
    std::thread loop_;
    unsigned short port_ = 0;
    std::vector<std::unique_ptr<FeedClient>> pages_;
    std::mutex status_mutex_;
    std::condition_variable status_changed_;
    int inside_ = 0;
    int together_ = 1;
};

TEST_F(ServedFeedTest, FeedStreamsFramesAfterTheGate)
{
    FeedClient& page = open_feed(TOKEN);
    auto head = page.read_head();
    ASSERT_TRUE(head);
    auto response = test_support::parse_response(*head);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(response.header("Connection"), "close");
    EXPECT_EQ(response.header("Content-Length"), "");
    EXPECT_EQ(hub_.status().listeners, 1u);

    hub_.prepare();
    ASSERT_TRUE(hub_.send(std::string(800, 'a')));
    auto halt = page.read_frame();
    ASSERT_TRUE(halt);
    EXPECT_EQ(halt->length, HALT_LENGTH);
    auto audio = page.read_exact(4 + 800, 2s);
    ASSERT_TRUE(audio);
    EXPECT_EQ(*audio, std::string("\x00\x00\x03\x20", 4) + std::string(800, 'a'));
}

TEST_F(ServedFeedTest, FeedWithoutTheTokenIsRefusedAndSubscribesNothing)
{
    auto response = test_support::send_raw(port_, test_support::get_request(port_, "/api/pcm", ""));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(boost::json::parse(response.body), boost::json::parse(R"({"error": "未授权"})"));
    EXPECT_EQ(hub_.status().listeners, 0u);
}

TEST_F(ServedFeedTest, ReportRoutesAnswerOkOrTheirError)
{
    auto metrics = post("/api/obs-metrics", R"({"state": "running", "queued_seconds": 0.5})");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.body, R"({"ok": true})");
    EXPECT_EQ(hub_.metric_status().at("fresh"), true);

    auto no_state = post("/api/obs-metrics", R"({"queued_seconds": 0.5})");
    EXPECT_EQ(no_state.status, 400);
    EXPECT_EQ(no_state.body, R"({"error": "无效播放器状态"})");

    auto blocked = post("/api/obs-error", R"({"kind": "blocked"})");
    EXPECT_EQ(blocked.status, 200);
    EXPECT_EQ(blocked.body, R"({"ok": true})");
    EXPECT_EQ(hub_.status().issue, ISSUE_PLAYBACK_BLOCKED);

    auto capitals = post("/api/obs-error", R"({"kind": "Blocked"})");
    EXPECT_EQ(capitals.status, 400);
    EXPECT_EQ(capitals.body, R"({"error": "无效状态"})");

    auto array = post("/api/obs-error", R"({"kind": []})");
    EXPECT_EQ(array.status, 400);
    EXPECT_EQ(array.body, R"({"error": "请求格式错误"})");
}

// Every connection is served at once on a thread of its own: with an OBS feed
// open, 100 status requests are all inside their route at the same time, none
// waits for the feed or for another request, and the feed goes on.
TEST_F(ServedFeedTest, HundredStatusRequestsAreServedAtOnceBesideAnOpenFeed)
{
    FeedClient& page = open_feed(TOKEN);
    ASSERT_TRUE(page.read_head());
    constexpr int REQUESTS = 100;
    together_ = REQUESTS;
    std::vector<test_support::RawResponse> responses(REQUESTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < REQUESTS; ++i)
        clients.emplace_back([&, i] {
            responses[i] = test_support::send_raw(port_, test_support::get_request(port_, "/api/status", TOKEN), 10s);
        });
    for (auto& client : clients)
        client.join();
    for (const auto& response : responses) {
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, R"({"together": true})");
    }

    hub_.prepare();
    ASSERT_TRUE(hub_.send(std::string(800, 'b')));
    auto halt = page.read_frame();
    ASSERT_TRUE(halt);
    EXPECT_EQ(halt->length, HALT_LENGTH);
    auto audio = page.read_exact(4 + 800, 2s);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->substr(4), std::string(800, 'b'));
}

}  // namespace

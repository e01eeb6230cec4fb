// The OBS link's routes behind the control server's gate, with no OBS to
// link to: the gate refuses them as it refuses every /api route, the bodies
// are checked, and no reply holds a typed password.
#include "obs_link/link_routes.hpp"
#include "quilmar/server/local_server.hpp"

#include "http_client.hpp"
#include "test_obs/obs_studio.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {
using namespace std::chrono_literals;
using test_support::get_request;
using test_support::post_request;
using test_support::send_raw;

constexpr const char* TOKEN = "obs-link-route-test-token-0123456789abcdef";

class LinkRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        obs_link::LinkOptions options;
        const obs_link::ServerSettings nothing{true, test_obs::free_port(), false, ""};
        options.read_settings = [nothing] { return std::optional(nothing); };
        options.first_retry = 50ms;
        link_ = std::make_unique<obs_link::ObsLink>(options);
        watch_ = std::make_unique<obs_link::ObsWatch>(*link_, obs_link::WatchOptions{});
        watch_->start();
        link_->start();

        quilmar::server::Site site;
        site.token = TOKEN;
        site.page_dir = ".";
        using Body = const boost::json::object&;
        auto& r = site.routes;
        r.obs_link = [this] { return quilmar::server::json_reply(200, obs_link::link_report(*link_, *watch_)); };
        r.obs_link_settings = [this](Body body) {
            return quilmar::server::json_reply(200, obs_link::link_settings_route(*link_, *watch_, body));
        };
        r.obs_setup = [this](Body body) { return quilmar::server::json_reply(200, obs_link::setup_route(*watch_, body)); };
        r.obs_fix = [this](Body body) { return quilmar::server::json_reply(200, obs_link::fix_route(*watch_, body)); };
        server_ = std::make_unique<quilmar::server::LocalServer>("127.0.0.1", 0, std::move(site));
        port_ = server_->port();
        serving_ = std::thread([this] { server_->serve_forever(); });
    }

    void TearDown() override {
        server_->shutdown();
        serving_.join();
        server_.reset();
        watch_->stop();
    }

    test_support::RawResponse post(const std::string& target, const std::string& body) {
        return send_raw(port_, post_request(port_, target, TOKEN, body));
    }

    std::unique_ptr<obs_link::ObsLink> link_;
    std::unique_ptr<obs_link::ObsWatch> watch_;
    std::unique_ptr<quilmar::server::LocalServer> server_;
    unsigned short port_ = 0;
    std::thread serving_;
};

TEST_F(LinkRoutes, TheGateGuardsEveryRouteOfTheLink) {
    EXPECT_EQ(send_raw(port_, get_request(port_, "/api/obs-link", "")).body, R"({"error": "未授权"})");
    for (const char* target : {"/api/obs-link", "/api/obs-setup", "/api/obs-fix"}) {
        SCOPED_TRACE(target);
        const auto refused = send_raw(port_, post_request(port_, target, "wrong", "{}"));
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, R"({"error": "未授权"})");
    }
    const auto answered = send_raw(port_, get_request(port_, "/api/obs-link", TOKEN));
    EXPECT_EQ(answered.status, 200);
    EXPECT_NE(answered.body.find(R"("state": )"), std::string::npos);
}

TEST_F(LinkRoutes, WithoutObsTheLinkSaysWhereToTurnItsServerOn) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string body;
    while (std::chrono::steady_clock::now() < deadline) {
        body = send_raw(port_, get_request(port_, "/api/obs-link", TOKEN)).body;
        if (body.find(R"("state": "not_found")") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(body.find(R"("state": "not_found")"), std::string::npos) << body;
    EXPECT_NE(body.find("工具 → WebSocket 服务器设置"), std::string::npos) << body;
    EXPECT_EQ(post("/api/obs-setup", "{}").body, R"({"ok": false, "text": "尚未连接 OBS，无法设置。"})");
}

TEST_F(LinkRoutes, ATypedPasswordIsUsedAndNeverAnswered) {
    const std::string secret = "typed-Secret-7f3a";
    EXPECT_EQ(post("/api/obs-link", R"({"password": ")" + secret + R"(", "carrier": "  Mic/Aux 2 "})").body,
              R"({"ok": true})");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string body;
    while (std::chrono::steady_clock::now() < deadline) {
        body = send_raw(port_, get_request(port_, "/api/obs-link", TOKEN)).body;
        if (body.find(R"("password_typed": true)") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(body.find(R"("password_typed": true)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("carrier": "Mic/Aux 2")"), std::string::npos) << body;
    EXPECT_EQ(body.find(secret), std::string::npos);
    // The empty text drops it again.
    EXPECT_EQ(post("/api/obs-link", R"({"password": "", "carrier": null})").body, R"({"ok": true})");
}

TEST_F(LinkRoutes, BodiesAreChecked) {
    struct Case {
        const char* target;
        const char* body;
        const char* reply;
    };
    const Case cases[] = {
        {"/api/obs-link", R"({"port": 0})", R"({"error": "无效端口"})"},
        {"/api/obs-link", R"({"port": 65536})", R"({"error": "无效端口"})"},
        {"/api/obs-link", R"({"port": 4455.5})", R"({"error": "无效端口"})"},
        {"/api/obs-link", R"({"port": "4455"})", R"({"error": "请求格式错误"})"},
        {"/api/obs-link", R"({"password": 12})", R"({"error": "请求格式错误"})"},
        {"/api/obs-link", R"({"carrier": ["x"]})", R"({"error": "请求格式错误"})"},
        {"/api/obs-link", R"({"stream_captions": 1})", R"({"error": "请求格式错误"})"},
        {"/api/obs-link", R"({"port": 4460, "stream_captions": true})", R"({"ok": true})"},
        {"/api/obs-setup", R"({"captions": "yes"})", R"({"error": "请求格式错误"})"},
        {"/api/obs-fix", R"({"check": "exists"})", R"({"error": "没有这项检查"})"},
        {"/api/obs-fix", R"({})", R"({"error": "没有这项检查"})"},
        {"/api/obs-fix", R"({"check": {}})", R"({"error": "请求格式错误"})"},
        {"/api/obs-fix", R"({"check": "unmuted"})", R"({"ok": false, "text": "没有可以修复的设置。"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body);
        EXPECT_EQ(post(c.target, c.body).body, c.reply);
    }
    std::string password(obs_link::MAX_PASSWORD_CHARS + 1, 'p');
    EXPECT_EQ(post("/api/obs-link", R"({"password": ")" + password + R"("})").body, R"({"error": "密码过长"})");
}

}  // namespace

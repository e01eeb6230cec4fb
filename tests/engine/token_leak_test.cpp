// The gateway token never leaks: the real programs (the quilmar_server console
// entry and start_local's self-test) run with a recognisable gateway token
// through every way a run can end that can be produced here, a connection
// check and a usage query that fail, and the self-test; then everything they
// wrote - standard output and error, every /api/status body and every other
// reply, the state directory and the result files - is searched for the
// token.
#include "live_support.hpp"

#include "child_process.hpp"
#include "http_client.hpp"
#include "local_gateway_process.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include "json_text/json_text.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using test_support::ChildProcess;
using test_support::LocalGatewayProcess;

// Recognisable, and of the gateway token's valid form.
constexpr const char* GATEWAY_TOKEN = "LeakCanary_9f3e-GatewayToken";
constexpr const char* OTHER_TOKEN = "someone_elses_token";
constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";

using engine_live::wait_until;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Everything the programs wrote, each piece with where it came from.
class Written {
public:
    void add(const std::string& source, const std::string& text) { pieces_.emplace_back(source, text); }
    void add_directory(const std::string& source, const fs::path& directory) {
        for (const auto& entry : fs::recursive_directory_iterator(directory))
            if (entry.is_regular_file()) add(source + " " + entry.path().filename().string(), read_file(entry.path()));
    }
    // The sources that hold `needle`.
    std::vector<std::string> holding(const std::string& needle) const {
        std::vector<std::string> found;
        for (const auto& [source, text] : pieces_)
            if (text.find(needle) != std::string::npos) found.push_back(source);
        return found;
    }
    std::size_t bytes() const {
        std::size_t total = 0;
        for (const auto& piece : pieces_) total += piece.second.size();
        return total;
    }

private:
    std::vector<std::pair<std::string, std::string>> pieces_;
};

// One console entry with its own gateway endpoint and state directory; every
// reply it gives is kept.
class Server {
public:
    Server(const test_pulse::PulseDaemon& pulse, const std::string& gateway_url, Written& written)
        : written_(written) {
        // No local token: the program makes one and keeps it in the state directory.
        auto entry = engine_live::start_console_entry(ORVESSA_QUILMAR_SERVER_PATH, pulse.environment(), gateway_url,
                                                      std::nullopt, state_.path() + "/state", 20s);
        process_ = std::move(entry.process);
        port = entry.port;
        const std::string out = process_->out();
        const auto hash = out.find("/#", out.find("http://127.0.0.1:"));
        token = out.substr(hash + 2, 43);
    }
    ~Server() {
        process_->signal(SIGINT);
        process_->wait(10s);
        written_.add("server stdout", process_->out());
        written_.add("server stderr", process_->err());
        written_.add_directory("state directory", state_.path());
    }

    test_support::RawResponse get(const std::string& target) const {
        auto reply = test_support::send_raw(port, test_support::get_request(port, target, token));
        written_.add("GET " + target, reply.raw);
        return reply;
    }
    test_support::RawResponse post(const std::string& target, const json::object& body) const {
        auto reply =
            test_support::send_raw(port, test_support::post_request(port, target, token, json_text::write(body)));
        written_.add("POST " + target, reply.raw);
        return reply;
    }
    json::object status() const {
        const auto reply = get("/api/status");
        auto value = json_text::parse(reply.body);
        if (reply.status != 200 || !value || !value->is_object()) throw std::runtime_error("status: " + reply.raw);
        return value->as_object();
    }
    std::string state() const { return std::string(status().at("state").as_string()); }
    std::string error() const { return std::string(status().at("error").as_string()); }

    long long pulse_input() const {
        const auto reply = get("/api/devices");
        return engine_live::pulse_input(json_text::parse(reply.body)->as_object());
    }
    int start(const std::string& gateway_token = GATEWAY_TOKEN, std::optional<long long> input = std::nullopt) const {
        return post("/api/start", {{"api_key", gateway_token},
                                   {"workspace_id", "leak-workspace"},
                                   {"input_device", input ? *input : pulse_input()},
                                   {"output_device", -1},
                                   {"phrases", {{"直播", "live stream"}}}})
            .status;
    }
    bool wait_state(const std::string& text, std::chrono::milliseconds limit = 15s) const {
        return wait_until([&] { return state() == text; }, limit);
    }
    // Polls the status (every body is kept) until the run has ended.
    bool wait_idle(std::chrono::milliseconds limit = 25s) const {
        return wait_until([&] { return status().at("running") == false; }, limit);
    }

    unsigned short port = 0;
    std::string token;

private:
    Written& written_;
    test_support::TempDir state_;
    std::unique_ptr<ChildProcess> process_;
};

class TokenLeak : public ::testing::Test {
protected:
    void SetUp() override {
        speech_ = engine_live::speech_pcm("大家好，欢迎来到今天的直播。", 1000);
        if (speech_.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for the speech recording";
        pulse_ = std::make_unique<test_pulse::PulseDaemon>(std::vector<std::string>{"speakers"});
        pulse_->add_pipe_source("microphone", speech_, test_pulse::AfterEnd::loop);
        pulse_->set_default_source("microphone");
        pulse_->set_all_sinks_mute(true);
    }

    // A run on `server` that reaches translation, is ended by `end`, and
    // shows `error` afterwards.
    void translate_and_end(const Server& server, const char* name, const std::function<void()>& end,
                           const std::string& error) {
        SCOPED_TRACE(name);
        engine_live::FeedClient page(server.port, server.token);
        ASSERT_EQ(server.start(), 200);
        ASSERT_TRUE(server.wait_state(TRANSLATING)) << server.state();
        ASSERT_TRUE(wait_until([&] { return server.status().at("input_audio_bytes").to_number<long long>() > 0; },
                               5s));
        end();
        ASSERT_TRUE(server.wait_idle()) << server.state();
        EXPECT_EQ(server.error(), error);
        ++ends_;
    }

    // A run that ends by itself with `error` (any error when absent).
    void run_to_its_end(const Server& server, const char* name, const std::string& gateway_token,
                        std::optional<long long> input, std::optional<std::string> error) {
        SCOPED_TRACE(name);
        engine_live::FeedClient page(server.port, server.token);
        ASSERT_EQ(server.start(gateway_token, input), 200);
        ASSERT_TRUE(server.wait_idle()) << server.state();
        if (error)
            EXPECT_EQ(server.error(), *error);
        else
            EXPECT_NE(server.error(), "");
        ++ends_;
    }

    // start_local in self-test mode with this configuration and endpoint.
    std::unique_ptr<ChildProcess> self_test(const std::string& config, const std::string& gateway_url,
                                            const std::string& state_dir) {
        return std::make_unique<ChildProcess>(
            START_LOCAL_PATH, std::map<std::string, std::optional<std::string>>{
                                  {"LOCAL_TRANSLATOR_NETWORK_SELF_TEST", config},
                                  {"LOCAL_TRANSLATOR_SESSION_TOKEN", std::nullopt},
                                  {"LOCAL_TRANSLATOR_STATE_DIR", state_dir},
                                  {"LIVE_TRANSLATOR_GATEWAY_URL", gateway_url},
                                  {"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt}});
    }
    void keep_output(const std::string& name, const ChildProcess& process) {
        written_.add(name + " stdout", process.out());
        written_.add(name + " stderr", process.err());
    }

    std::vector<std::uint8_t> speech_;
    std::unique_ptr<test_pulse::PulseDaemon> pulse_;
    Written written_;
    int ends_ = 0;
};

TEST_F(TokenLeak, NothingTheProgramsWriteHoldsTheGatewayToken) {
    test_support::TempDir scratch;
    const std::string token_file = scratch.path() + "/token";
    std::ofstream(token_file) << GATEWAY_TOKEN << "\n";
    std::string local_token;

    {
        // The soundcheck gateway, which knows the token.
        LocalGatewayProcess gateway(GATEWAY_TOKEN);
        Server server(*pulse_, gateway.url(), written_);
        local_token = server.token;
        translate_and_end(
            server, "graceful stop", [&] { ASSERT_EQ(server.post("/api/stop", {}).status, 200); }, "");
        translate_and_end(
            server, "emergency stop", [&] { ASSERT_EQ(server.post("/api/emergency-stop", {}).status, 200); },
            "已紧急停止：本机收音和 OBS 待播英文已清空；Facebook 缓存可能仍有尾音。");
        translate_and_end(
            server, "output unmuted", [&] { pulse_->set_sink_mute("speakers", false); },
            "电脑输出未静音。请将所有播放设备静音后再开始翻译。");
        pulse_->set_sink_mute("speakers", true);
        pulse_->pactl({"load-module", "module-device-restore"});
        pulse_->add_sink("headphones");
        pulse_->set_sink_mute("headphones", true);
        pulse_->remove_sink("headphones");
        translate_and_end(
            server, "output device added", [&] { pulse_->add_sink("headphones"); },
            "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。");
        pulse_->remove_sink("headphones");
        {
            SCOPED_TRACE("OBS page leaving");
            engine_live::FeedClient page(server.port, server.token);
            ASSERT_EQ(server.start(), 200);
            ASSERT_TRUE(server.wait_state(TRANSLATING)) << server.state();
            page.leave();
            ASSERT_TRUE(server.wait_idle());
            EXPECT_NE(server.error().find("OBS 英文译音未连接"), std::string::npos) << server.error();
            ++ends_;
        }
        run_to_its_end(server, "microphone cannot be opened", GATEWAY_TOKEN, 1000000, std::nullopt);
        run_to_its_end(server, "token refused by its form", std::string(GATEWAY_TOKEN) + "!", std::nullopt,
                       "请填写主播账号令牌");

        // The self-test passes against the same gateway.
        const std::string config = scratch.path() + "/config.json";
        std::ofstream(config) << json_text::write(json::object{{"token_file", token_file},
                                                               {"audio_file", scratch.path() + "/audio.raw"},
                                                               {"result_file", scratch.path() + "/passed.json"}});
        std::ofstream(scratch.path() + "/audio.raw", std::ios::binary)
            << std::string(reinterpret_cast<const char*>(speech_.data()), speech_.size());
        auto passed = self_test(config, gateway.url(), scratch.path() + "/state");
        EXPECT_EQ(passed->wait(60s), 0) << passed->err();
        keep_output("self-test", *passed);
        written_.add("self-test result", read_file(scratch.path() + "/passed.json"));
        // Again: the result file exists now, so the self-test fails.
        auto refused = self_test(config, gateway.url(), scratch.path() + "/state");
        EXPECT_NE(refused->wait(60s), 0);
        keep_output("failed self-test", *refused);
    }
    {
        // A gateway that expects another token: the check, the usage query,
        // a run and the self-test are all refused.
        LocalGatewayProcess gateway(OTHER_TOKEN);
        Server server(*pulse_, gateway.url(), written_);
        const auto check = server.post("/api/check-cloud", {{"token", GATEWAY_TOKEN}});
        EXPECT_NE(check.body.find(R"("category": "http_status")"), std::string::npos) << check.body;
        const auto usage = server.post("/api/usage", {{"token", GATEWAY_TOKEN}});
        EXPECT_EQ(usage.status, 400);
        run_to_its_end(server, "gateway refuses the token", GATEWAY_TOKEN, std::nullopt,
                       "云端连接失败，请检查网络、账号或服务状态。");

        const std::string config = scratch.path() + "/refused.json";
        std::ofstream(config) << json_text::write(json::object{{"token_file", token_file},
                                                               {"audio_file", scratch.path() + "/audio.raw"},
                                                               {"result_file", scratch.path() + "/refused-result.json"}});
        auto refused = self_test(config, gateway.url(), scratch.path() + "/state");
        EXPECT_EQ(refused->wait(60s), 1) << refused->err();
        keep_output("refused self-test", *refused);
        const std::string result = read_file(scratch.path() + "/refused-result.json");
        EXPECT_NE(result.find(R"("http_status": 401)"), std::string::npos) << result;
        written_.add("refused self-test result", result);
    }

    // The gateway ends the translation: it drops, stops with a known message,
    // stops with a message that carries the token, or finishes unasked.
    struct GatewayEnd {
        const char* name;
        std::string after_ready;
        std::optional<std::string> error;  // absent: the receiver's or the worker's send's text, whichever is first
    };
    const GatewayEnd ends[] = {
        {"gateway drops", "sleep=600;drop", std::nullopt},
        {"gateway stops with a known message", "sleep=600;stopped=音频发送过快，已停止翻译。",
         "音频发送过快，已停止翻译。"},
        {"gateway error quoting the token", std::string("sleep=600;error=token ") + GATEWAY_TOKEN + " is over quota",
         "云端服务已停止本次翻译，请检查后重新开始。"},
        {"gateway finishes unasked", "sleep=600;finished", "翻译连接已断开，请检查网络和模型服务后重新开始。"},
    };
    for (const auto& end : ends) {
        LocalGatewayProcess gateway(GATEWAY_TOKEN, {"--mode=script", "--after-ready=" + end.after_ready});
        Server server(*pulse_, gateway.url(), written_);
        run_to_its_end(server, end.name, GATEWAY_TOKEN, std::nullopt, end.error);
    }

    EXPECT_EQ(ends_, 12);
    // The search reaches what the programs wrote: the local access token,
    // which the console entry prints and stores, is found.
    EXPECT_FALSE(written_.holding(local_token).empty());
    written_.add_directory("self-test state directory", scratch.path() + "/state");
    EXPECT_GT(written_.bytes(), 0u);
    EXPECT_EQ(written_.holding(GATEWAY_TOKEN), std::vector<std::string>{});
}

}  // namespace

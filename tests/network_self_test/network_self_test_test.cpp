/*
 * Drives network_self_test::run from a JSON configuration file to the result file it leaves
 * behind, with a real gateway process or a dead port at the other end. The fixture gives a test
 * its own directory holding a padded token and an empty recording. A test starts a gateway, points
 * the endpoint variable at it, may replace the recording, and then calls run on the path that
 * config() returns. The outcome is read from three places: the return value or exception, the text
 * of result.json, and the gateway's log lines. The endpoint is process-wide environment state, so
 * it is cleared after a test.
 */
#include "network_self_test/network_self_test.hpp"

#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/remote_session.hpp"
#include "json_text/json_text.hpp"
#include "local_gateway_process.hpp"
#include "request_error/request_error.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using test_support::LocalGatewayProcess;
namespace fs = std::filesystem;

constexpr const char* TOKEN = "self_test_token";

class SelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and dir_ may take it only after the call.
        std::string pattern = (fs::temp_directory_path() / "self-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The file holds the token with blanks and a newline around it, while the gateways are
        // started with the bare TOKEN.
        write("token", std::string("  ") + TOKEN + " \n");
        write("audio.raw", "");
    }
    void TearDown() override {
        unsetenv(gateway_client::ENDPOINT_VARIABLE);
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void write(const std::string& name, const std::string& content) const {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before run opens the file.
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A configuration with all three members, minus `omit`.
    std::string config(const std::string& omit = "") const {
        boost::json::object object;
        // omit is a std::string, so the comparison is by content; the default empty string matches
        // none of the three names and leaves the configuration complete.
        for (const char* name : {"token_file", "audio_file", "result_file"})
            if (omit != name)
                object[name] = path(std::string(name) == "token_file"   ? "token"
                                    : std::string(name) == "audio_file" ? "audio.raw"
                                                                        : "result.json");
        write("config.json", json_text::write(object));
        return path("config.json");
    }
    void point_at(const LocalGatewayProcess& gateway) const {
        setenv(gateway_client::ENDPOINT_VARIABLE, gateway.url().c_str(), 1);
    }
    // Compares whole log lines, so "audio 3200" counts full chunks only and a shorter last chunk
    // is not included.
    static int count(const LocalGatewayProcess& gateway, const std::string& line) {
        const auto lines = gateway.log_lines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    fs::path dir_;
};

// Half a second of a loud tone at 16 kHz: speech to the soundcheck.
std::string tone() {
    std::string pcm;
    // 8000 samples at 16000 per second last 0.5 s and give 16000 bytes, which is exactly five
    // chunks of 3200.
    for (int i = 0; i < 8000; ++i) {
        const auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 300 * i / 16000.0));
        // Low byte first: the samples are 16-bit little-endian PCM.
        pcm.push_back(static_cast<char>(v & 0xff));
        pcm.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return pcm;
}

TEST_F(SelfTest, PassesAgainstTheSoundcheck) {
    LocalGatewayProcess gateway(TOKEN);
    point_at(gateway);
    write("audio.raw", tone());
    EXPECT_TRUE(network_self_test::run(config()));
    const auto result = json_text::parse(read("result.json"));
    ASSERT_TRUE(result && result->is_object());
    const auto& object = result->as_object();
    ASSERT_EQ(object.size(), 5u);
    EXPECT_EQ(object.at("ok"), true);
    EXPECT_EQ(object.at("category"), "connected");
    EXPECT_EQ(object.at("normal_finish"), true);
    EXPECT_GT(object.at("english_audio_bytes").to_number<double>(), 0);
    EXPECT_EQ(object.at("usage_received"), true);
    // The order of members matters too: normal_finish has to be the third one, at distance 2 from
    // the start.
    EXPECT_EQ(std::distance(object.begin(), object.find("normal_finish")), 2);
    // 16000 bytes of tone make 5 chunks and 32000 bytes of silence make 10.
    EXPECT_EQ(count(gateway, "audio 3200"), 15);  // 0.5 s of tone and 1 s of silence
}

TEST_F(SelfTest, FailedCheckWritesTheCheckResultAlone) {
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused without a gateway. That outcome is a false return with a result file, not an
    // exception.
    setenv(gateway_client::ENDPOINT_VARIABLE, "ws://127.0.0.1:1/v1/translate", 1);
    EXPECT_FALSE(network_self_test::run(config()));
    const std::string text = read("result.json");
    const auto result = json_text::parse(text);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->as_object().size(), 6u);
    EXPECT_EQ(result->as_object().at("category"), "refused");
    EXPECT_NE(text.back(), '\n');
    // Pins the exact spacing after colons and commas, and that category directly follows ok.
    EXPECT_NE(text.find("\"ok\": false, \"category\": \"refused\""), std::string::npos);
}

// ok and normal_finish are both true here and run still returns false: with zero bytes of English
// audio the run does not pass. The next test gets 4800 bytes and passes.
TEST_F(SelfTest, FinishWithoutAudioIsNotAPass) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    point_at(gateway);
    EXPECT_FALSE(network_self_test::run(config()));
    EXPECT_EQ(read("result.json"), R"({"ok": true, "category": "connected", "normal_finish": true, )"
                                   R"("english_audio_bytes": 0, "usage_received": true})");
    EXPECT_EQ(count(gateway, "audio 3200"), 10);  // an empty file: the silence alone
}

TEST_F(SelfTest, FinishWithoutUsageStillCountsAsUsageReceived) {
    // The script answers the stop with 4800 bytes of audio and then the finish, with no usage
    // message between them.
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--on-stop=audio=4800;finished"});
    point_at(gateway);
    write("audio.raw", std::string(6400, '\0'));
    EXPECT_TRUE(network_self_test::run(config()));
    EXPECT_EQ(read("result.json"), R"({"ok": true, "category": "connected", "normal_finish": true, )"
                                   R"("english_audio_bytes": 4800, "usage_received": true})");
    // 6400 bytes of recording are 2 chunks, and the second of silence adds 10.
    EXPECT_EQ(count(gateway, "audio 3200"), 12);
}

TEST_F(SelfTest, ExistingResultFileIsLeftUntouched) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    point_at(gateway);
    write("result.json", "keep");
    EXPECT_THROW(network_self_test::run(config()), network_self_test::SelfTestError);
    EXPECT_EQ(read("result.json"), "keep");
    EXPECT_EQ(count(gateway, "stop"), 1);  // the session ran in full first
}

#ifndef _WIN32  // a file size limit is a POSIX resource limit
// Writing fails after the exclusive create (a file size limit of 16 bytes):
// the partial file goes, so the next run is not refused for it.
TEST_F(SelfTest, FailedWriteRemovesTheFileItCreated) {
    setenv(gateway_client::ENDPOINT_VARIABLE, "ws://127.0.0.1:1/v1/translate", 1);
    // Written before the limit is lowered, because the configuration itself is longer than 16
    // bytes.
    const std::string configuration = config();
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
    // an error that run can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Only the soft limit goes down. The hard limit stays, so an unprivileged process can raise
    // the soft one again.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(network_self_test::run(configuration), network_self_test::SelfTestError);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(fs::exists(path("result.json")));

    EXPECT_FALSE(network_self_test::run(configuration));
    EXPECT_NE(read("result.json").find("\"category\": \"refused\""), std::string::npos);
}
#endif

// 3201 bytes of recording plus 32000 of silence are 35201, or 11 full chunks and one odd byte. The
// 11 chunks reach the gateway before the odd one raises the error, and no result file is left.
TEST_F(SelfTest, OddLengthAudioFailsAtTheLastChunk) {
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    point_at(gateway);
    write("audio.raw", std::string(3201, '\0'));
    try {
        network_self_test::run(config());
        FAIL();
    } catch (const RequestError& e) {
        EXPECT_STREQ(e.what(), gateway_client::AUDIO_FORMAT_ERROR);
    }
    EXPECT_EQ(count(gateway, "audio 3200"), 11);
    EXPECT_FALSE(fs::exists(path("result.json")));
}

TEST_F(SelfTest, MissingMembers) {
    // The missing token is reported before any gateway has been started or pointed at.
    EXPECT_THROW(network_self_test::run(config("token_file")), network_self_test::SelfTestError);
    LocalGatewayProcess gateway(TOKEN, {"--mode=script"});
    point_at(gateway);
    EXPECT_THROW(network_self_test::run(config("audio_file")), network_self_test::SelfTestError);
    EXPECT_EQ(count(gateway, R"(configure {"type": "configure", "phrases": {}})"), 1);  // noticed after start
    EXPECT_FALSE(fs::exists(path("result.json")));
    // Valid JSON that is not an object is refused with the same error type as a file that does not
    // exist.
    write("config.json", "[1]");
    EXPECT_THROW(network_self_test::run(path("config.json")), network_self_test::SelfTestError);
    EXPECT_THROW(network_self_test::run(path("nothing.json")), network_self_test::SelfTestError);
}

TEST_F(SelfTest, GatewayStopBeforeTheLastChunkFailsTheRun) {
    // The gateway ends the session right after it is ready, while the 3200-byte recording and the
    // silence still make 11 chunks to send.
    LocalGatewayProcess gateway(TOKEN, {"--mode=script", "--after-ready=stopped=x"});
    point_at(gateway);
    write("audio.raw", std::string(3200, '\0'));
    EXPECT_THROW(network_self_test::run(config()), gateway_client::SessionError);
    EXPECT_FALSE(fs::exists(path("result.json")));
}

}  // namespace

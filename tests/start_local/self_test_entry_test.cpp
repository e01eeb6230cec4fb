// The desktop entry in self-test mode against the local gateway: the verdict
// as exit status, the result file's exact bytes, and the self-test's own
// failures on standard error with a failure status.
#include "child_process.hpp"
#include "local_gateway_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::LocalGatewayProcess;
using test_support::TempDir;

// The gateway is started with this bare value while the token file holds it between blanks, so a
// run that connects also shows that the entry trims what it reads.
constexpr const char* GATEWAY_TOKEN = "entry_self_test_token";
// 30 s x 16000 samples x 2 bytes = 960000.
constexpr std::size_t AUDIO_BYTES_FOR_THIRTY_SECONDS = 960000;  // 16 kHz, 16-bit mono

// GoogleTest builds a new fixture for each test, so tests never share files. Cases looped inside
// one test do share the directory, and have to clear or rewrite what the previous case left there.
class SelfTestEntry : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.path() + "/" + name; }
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Writes the configuration (all members but `omit`) and runs start_local.
    std::unique_ptr<ChildProcess> run(const std::string& url, const std::string& omit = "") {
        // The JSON is put together by hand, without escaping, which holds as long as the scratch
        // paths contain no quotes or backslashes.
        std::string config = "{";
        for (const auto& [member, file] : {std::pair{"token_file", "token"}, std::pair{"audio_file", "audio.raw"},
                                            std::pair{"result_file", "result.json"}}) {
            // std::string against const char* compares the text, not the pointers. The default
            // empty `omit` matches no member, so all three are written.
            if (omit == member) continue;
            // A size above 1 means a member already follows the brace. Testing the size rather
            // than the loop position keeps the JSON valid when token_file, the first member, is
            // left out.
            if (config.size() > 1) config += ", ";
            config += "\"" + std::string(member) + "\": \"" + path(file) + "\"";
        }
        write("config.json", config + "}");
        // These entries are laid over the test's own environment. The two std::nullopt values
        // remove the display variables, so the run cannot depend on the desktop the tests were
        // started from.
        return std::make_unique<ChildProcess>(
            START_LOCAL, std::map<std::string, std::optional<std::string>>{
                             {"LOCAL_TRANSLATOR_NETWORK_SELF_TEST", path("config.json")},
                             {"LOCAL_TRANSLATOR_HEADLESS_TEST", "1"},  // the self-test comes first
                             {"LOCAL_TRANSLATOR_SESSION_TOKEN", "local-token-for-the-self-test-entry-000000"},
                             {"LIVE_TRANSLATOR_GATEWAY_URL", url},
                             {"DISPLAY", std::nullopt},
                             {"WAYLAND_DISPLAY", std::nullopt}});
    }

    void SetUp() override {
        write("token", std::string("  ") + GATEWAY_TOKEN + " \n");  // blanks and a final line break
        // 6400 zero bytes are 3200 samples, or 0.2 s of silence, which keeps an ordinary run
        // short.
        write("audio.raw", std::string(6400, '\0'));
    }

    TempDir scratch_;
};

TEST_F(SelfTestEntry, PassingRunEndsWithZeroAndWritesTheResult) {
    // Declared before the entry, so it is destroyed after it: a child still running is killed
    // while its gateway is up.
    LocalGatewayProcess gateway(GATEWAY_TOKEN, {"--mode=script", "--on-stop=audio=4800;finished_usage"});
    auto entry = run(gateway.url());
    // wait() gives an empty optional on time-out, which is unequal to 0, so a hung run fails here
    // as well.
    EXPECT_EQ(entry->wait(60s), 0) << entry->err();
    // The whole file is compared as text, so member order, spacing and the absence of a final line
    // break are all part of the expectation.
    EXPECT_EQ(read("result.json"), R"({"ok": true, "category": "connected", "normal_finish": true, )"
                                   R"("english_audio_bytes": 4800, "usage_received": true})");
    EXPECT_EQ(entry->out(), "");
}

TEST_F(SelfTestEntry, VerdictFalseEndsWithOne) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;  // empty: nothing listens
        std::string result_prefix;
    };
    // The last two cases report "ok": true and a normal finish but no English audio, and still
    // have to end with 1: the exit status asks for more than the "ok" member does.
    const Case cases[] = {
        {"refused check", {}, R"({"ok": false, "category": "refused", "stage": "connect", "diagnostic_trace": [)"},
        {"finish without audio", {"--mode=script"},
         R"({"ok": true, "category": "connected", "normal_finish": true, "english_audio_bytes": 0, "usage_received": true})"},
        {"finish without usage and audio", {"--mode=script", "--on-stop=finished"},
         R"({"ok": true, "category": "connected", "normal_finish": true, "english_audio_bytes": 0, "usage_received": true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A result file left by the previous case would make the entry fail with something other
        // than a verdict, as the existing-file case in the next test expects.
        std::filesystem::remove(path("result.json"));
        std::unique_ptr<LocalGatewayProcess> gateway;
        if (!c.flags.empty()) gateway = std::make_unique<LocalGatewayProcess>(GATEWAY_TOKEN, c.flags);
        auto entry = run(gateway ? gateway->url() : "ws://127.0.0.1:1/v1/translate");
        EXPECT_EQ(entry->wait(60s), 1) << entry->err();
        // Only the start is compared, because the refused case goes on with a trace whose content
        // is not fixed. A missing or shorter file gives a shorter string and fails.
        EXPECT_EQ(read("result.json").substr(0, c.result_prefix.size()), c.result_prefix);
        EXPECT_EQ(entry->err(), "");
    }
}

TEST_F(SelfTestEntry, OwnFailuresReachStandardErrorWithAFailureStatus) {
    struct Case {
        const char* name;
        std::string omit;
        std::string audio;
        bool result_exists;
        std::string message;
    };
    // 3201 bytes cannot be divided into 16-bit samples. The empty message of the first case is
    // found in any text, so there the check for non-empty standard error does the work.
    const Case cases[] = {
        {"existing result file", "", std::string(3200, '\0'), true, ""},
        {"odd-length audio", "", std::string(3201, '\0'), false, "音频数据格式错误"},
        {"missing result_file member", "result_file", std::string(3200, '\0'), false, "result_file"},
        {"missing token_file member", "token_file", "", false, "token_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("result.json"));
        if (c.result_exists) write("result.json", "keep");
        write("audio.raw", c.audio);
        LocalGatewayProcess gateway(GATEWAY_TOKEN, {"--mode=script"});
        auto entry = run(gateway.url(), c.omit);
        const auto status = entry->wait(60s);
        // Stops before the dereferences below, which need a status to be present.
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        // 1 is the status of a false verdict, so a failure of the self-test itself must be told
        // apart from it.
        EXPECT_NE(*status, 1);
        EXPECT_NE(entry->err().find(c.message), std::string::npos) << entry->err();
        EXPECT_FALSE(entry->err().empty());
        // Reading back "keep" proves that an earlier result was neither replaced nor emptied.
        if (c.result_exists) EXPECT_EQ(read("result.json"), "keep");
        else EXPECT_FALSE(std::filesystem::exists(path("result.json")));
    }
}

// Ctrl-C or SIGTERM during the run: a failure status, and no result file.
TEST_F(SelfTestEntry, InterruptEndsTheRunWithAFailureAndNoResultFile) {
    write("audio.raw", std::string(AUDIO_BYTES_FOR_THIRTY_SECONDS, '\0'));  // a run far longer than the wait
    LocalGatewayProcess gateway(GATEWAY_TOKEN, {"--mode=script", "--on-stop=audio=4800;finished_usage"});
    for (const int signo : {SIGINT, SIGTERM}) {
        auto entry = run(gateway.url());
        // A plain sleep, not stretched in slow builds as the limits of wait() are.
        std::this_thread::sleep_for(1500ms);  // into the session
        // Without this check a run that had already ended by itself could pass for an interrupted
        // one.
        ASSERT_TRUE(entry->running()) << entry->err();
        entry->signal(signo);
        const auto status = entry->wait(10s);
        ASSERT_TRUE(status.has_value()) << "signal " << signo << " did not end the run";
        // Both a handled signal with its own failure status and a death by the signal pass: the
        // latter reads as 130 for SIGINT (128 + 2) and 143 for SIGTERM (128 + 15).
        EXPECT_NE(*status, 0);
        EXPECT_NE(*status, 1);  // not a verdict
        EXPECT_FALSE(std::filesystem::exists(path("result.json")));
    }
}

}  // namespace

// Set-up, live checks, fixes and OBS's meter against a real OBS Studio. This
// OBS (Debian's) has no browser source, so the program's own voice source
// can't be made here: the set-up says so; the checks, fixes and the meter
// run on a PulseAudio output capture that carries the English, named as the
// streamer who carries it that way would name it. What the streamer does in
// OBS, the test does over a second WebSocket client of its own. The stream
// captions go to an RTMP server on this computer (ffmpeg listening) and are
// read back from what it received.
#include "obs_link/link.hpp"
#include "obs_link/obs_watch.hpp"
#include "test_obs/obs_studio.hpp"
#include "test_pulse/pulse_daemon.hpp"
#include "child_process.hpp"
#include "time_scale.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* CARRIER = "English capture";

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + test_support::scaled(limit);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::optional<obs_link::Check> check_of(const obs_link::WatchView& view, const std::string& id) {
    for (const auto& check : view.checks)
        if (check.id == id) return check;
    return std::nullopt;
}

class WatchOnRealObs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_obs::ObsStudio::available()) GTEST_SKIP() << "obs-studio or Xvfb missing";
        pulse_ = std::make_unique<test_pulse::PulseDaemon>(std::vector<std::string>{"speakers"});
        test_obs::ObsOptions options;
        options.pulse_environment = pulse_->environment();
        obs_ = std::make_unique<test_obs::ObsStudio>(options);
        obs_->start();

        streamer_ = std::make_unique<obs_link::ObsLink>(settings());
        streamer_->start();
        link_ = std::make_unique<obs_link::ObsLink>(settings());
        obs_link::WatchOptions watch;
        watch.pages = {8774, "test-token"};
        watch.run = [this] {
            obs_link::RunView view;
            view.running = running_;
            if (sending_) bytes_ += 4800;
            view.broadcast_bytes = bytes_;
            std::lock_guard lock(transcript_mutex_);
            view.transcript = transcript_;
            return view;
        };
        watch_ = std::make_unique<obs_link::ObsWatch>(*link_, watch);
        watch_->start();
        link_->start();
        ASSERT_TRUE(wait_for([&] { return streamer_->connected() && link_->connected(); }, 5s));
        scene_ = std::string(streamer_->request("GetCurrentProgramScene").at("currentProgramSceneName").as_string());
    }

    void TearDown() override {
        if (watch_) watch_->stop();
        if (streamer_) streamer_->stop();
    }

    obs_link::LinkOptions settings() const {
        obs_link::LinkOptions options;
        const obs_link::ServerSettings server{true, obs_->port(), true, obs_->password()};
        options.read_settings = [server] { return std::optional(server); };
        options.first_retry = 100ms;
        return options;
    }

    // The streamer's own capture of the page's output, in the scene but hidden.
    void add_carrier(bool shown) {
        streamer_->request("CreateInput", {{"sceneName", scene_},
                                           {"inputName", CARRIER},
                                           {"inputKind", "pulse_output_capture"},
                                           {"inputSettings", {{"device_id", "speakers.monitor"}}},
                                           {"sceneItemEnabled", shown}});
    }

    std::string monitor_type() {
        return std::string(
            streamer_->request("GetInputAudioMonitorType", {{"inputName", CARRIER}}).at("monitorType").as_string());
    }

    bool check_is(const std::string& id, bool ok) {
        const auto check = check_of(watch_->view(), id);
        return check && check->ok == ok;
    }

    std::unique_ptr<test_pulse::PulseDaemon> pulse_;
    std::unique_ptr<test_obs::ObsStudio> obs_;
    std::unique_ptr<obs_link::ObsLink> streamer_;
    std::unique_ptr<obs_link::ObsLink> link_;
    std::unique_ptr<obs_link::ObsWatch> watch_;
    std::string scene_;
    std::atomic<bool> running_{false};
    std::atomic<bool> sending_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::mutex transcript_mutex_;
    std::string transcript_;

    void say(const std::string& text) {
        std::lock_guard lock(transcript_mutex_);
        transcript_ += text;
    }
};

TEST_F(WatchOnRealObs, SetUpWithoutTheBrowserSourceSaysSoAndTouchesNothing) {
    ASSERT_TRUE(wait_for([&] { return check_is("exists", false); }, 3s));
    const auto before = streamer_->request("GetInputList");

    const auto clicked = Clock::now();
    const auto result = watch_->set_up(true);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked);
    std::printf("set-up answered in %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.text, obs_link::TEXT_NO_BROWSER_SOURCE);
    EXPECT_EQ(streamer_->request("GetInputList"), before);
    const auto exists = check_of(watch_->view(), "exists");
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->text, "OBS 中还没有英文译音来源：请点 “一键设置 OBS”。");
}

TEST_F(WatchOnRealObs, ChecksOfTheNamedCarrierAndTheirFixesReadBackFromObs) {
    add_carrier(false);
    streamer_->request("SetInputMute", {{"inputName", CARRIER}, {"inputMuted", true}});
    streamer_->request("SetInputAudioMonitorType",
                       {{"inputName", CARRIER}, {"monitorType", obs_link::MONITOR_AND_OUTPUT}});
    watch_->set_carrier(CARRIER);
    ASSERT_TRUE(wait_for([&] { return check_is("monitoring", false); }, 3s));
    const auto view = watch_->view();
    EXPECT_TRUE(check_is("exists", true));
    EXPECT_TRUE(check_is("active", false));  // hidden in the program scene
    EXPECT_TRUE(check_is("unmuted", false));
    EXPECT_TRUE(check_is("volume", true));
    EXPECT_FALSE(check_of(view, "audio_via_obs"));  // a browser source's own
    EXPECT_EQ(check_of(view, "monitoring")->text,
              "音频监听是 “监听并输出”：英文会从这台电脑外放，可能又被麦克风收进去。");

    // The monitoring fix, read back from OBS.
    EXPECT_TRUE(watch_->fix("monitoring").ok);
    EXPECT_EQ(monitor_type(), obs_link::MONITOR_OFF);
    EXPECT_TRUE(check_is("monitoring", true));

    // A change made in OBS shows within a second.
    for (const bool muted : {false, true, false}) {
        const auto changed = Clock::now();
        streamer_->request("SetInputMute", {{"inputName", CARRIER}, {"inputMuted", muted}});
        ASSERT_TRUE(wait_for([&] { return check_is("unmuted", !muted); }, 1s)) << "muted " << muted;
        std::printf("mute %d shown after %lld ms\n", muted,
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed).count()));
    }
    streamer_->request("SetInputVolume", {{"inputName", CARRIER}, {"inputVolumeMul", 0.0}});
    ASSERT_TRUE(wait_for([&] { return check_is("volume", false); }, 1s));
    EXPECT_TRUE(watch_->fix("volume").ok);
    EXPECT_GT(streamer_->request("GetInputVolume", {{"inputName", CARRIER}}).at("inputVolumeMul").to_number<double>(),
              0.99);

    // The scene fix shows the hidden item in the program scene.
    EXPECT_TRUE(watch_->fix("active").ok);
    ASSERT_TRUE(wait_for([&] { return check_is("active", true); }, 2s));

    // A name that OBS does not have.
    watch_->set_carrier("no such input");
    ASSERT_TRUE(wait_for([&] { return check_is("exists", false); }, 2s));
    EXPECT_FALSE(watch_->view().input);
}

TEST_F(WatchOnRealObs, OneClickSetUpOfTheCarrierPutsItRight) {
    add_carrier(false);
    streamer_->request("SetInputMute", {{"inputName", CARRIER}, {"inputMuted", true}});
    streamer_->request("SetInputAudioMonitorType", {{"inputName", CARRIER}, {"monitorType", obs_link::MONITOR_ONLY}});
    streamer_->request("SetInputVolume", {{"inputName", CARRIER}, {"inputVolumeMul", 0.0}});
    watch_->set_carrier(CARRIER);

    const auto clicked = Clock::now();
    const auto result = watch_->set_up(false);
    EXPECT_TRUE(result.ok) << result.text;
    ASSERT_TRUE(wait_for(
        [&] {
            const auto view = watch_->view();
            if (view.checks.empty()) return false;
            for (const auto& check : view.checks)
                if (!check.ok) return false;
            return true;
        },
        3s));
    std::printf("from the click to every check green: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clicked).count()));
    EXPECT_EQ(monitor_type(), obs_link::MONITOR_OFF);
    EXPECT_FALSE(streamer_->request("GetInputMute", {{"inputName", CARRIER}}).at("inputMuted").as_bool());
    EXPECT_TRUE(streamer_->request("GetSourceActive", {{"sourceName", CARRIER}}).at("videoActive").as_bool());
    // Set up twice: still one item of it in the scene.
    EXPECT_TRUE(watch_->set_up(false).ok);
    int items = 0;
    const auto listed = streamer_->request("GetSceneItemList", {{"sceneName", scene_}});
    for (const auto& item : listed.at("sceneItems").as_array())
        if (item.at("sourceName").as_string() == CARRIER) ++items;
    EXPECT_EQ(items, 1);
}

TEST_F(WatchOnRealObs, ObsMeterOfTheEnglishAndObsHearingNothing) {
    add_carrier(true);
    watch_->set_carrier(CARRIER);
    ASSERT_TRUE(wait_for([&] { return check_is("active", true); }, 3s));
    running_ = true;
    sending_ = true;

    // English into the sink whose monitor OBS captures.
    test_support::TempDir dir;
    const std::string tone = dir.path() + "/english.wav";
    test_support::ChildProcess sox("/usr/bin/sox", {},
                                   {"-n", "-r", "48000", "-c", "2", tone, "synth", "8", "sine", "440", "vol", "0.5"});
    ASSERT_EQ(sox.wait(10s), 0) << sox.err();
    std::map<std::string, std::optional<std::string>> env;
    for (const auto& [name, value] : pulse_->environment()) env[name] = value;
    {
        test_support::ChildProcess play("/usr/bin/paplay", env, {"--device=speakers", tone});
        ASSERT_TRUE(wait_for([&] { return watch_->view().meter_db.value_or(-100) > -20.0; }, 4s))
            << "meter " << watch_->view().meter_db.value_or(-999);
        std::printf("OBS meter while English plays: %.1f dB\n", *watch_->view().meter_db);
        EXPECT_FALSE(watch_->view().hears_nothing);

        // Muted in OBS: its meter falls silent, and after a few seconds of
        // English that OBS does not hear, the control page says so.
        streamer_->request("SetInputMute", {{"inputName", CARRIER}, {"inputMuted", true}});
        ASSERT_TRUE(wait_for([&] { return watch_->view().meter_db.value_or(0) < -60.0; }, 2s));
        const auto muted = Clock::now();
        ASSERT_TRUE(wait_for([&] { return watch_->view().hears_nothing.has_value(); }, 9s));
        std::printf("\"OBS hears nothing\" %lld ms after the mute\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - muted).count()));
        EXPECT_EQ(*watch_->view().hears_nothing,
                  std::string(obs_link::TEXT_HEARS_NOTHING) + "可能的原因：在 OBS 混音器中被静音：观众听不到英文。");
        play.signal(SIGTERM);
        play.wait(3s);
    }
    // Without English going out, silence is no fault.
    sending_ = false;
    ASSERT_TRUE(wait_for([&] { return !watch_->view().hears_nothing; }, 7s));
}

}  // namespace

namespace {

// The text of the CEA-608 captions (field 1) that an H.264 stream in Annex B
// form carries in its SEI messages (ATSC A/53 "GA94" user data); control
// codes are left out.
std::string cea608_text(const std::string& stream) {
    std::string text;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
        if (starts[k] >= end || (static_cast<unsigned char>(stream[starts[k]]) & 0x1f) != 6) continue;
        std::vector<unsigned char> sei;  // without the emulation prevention bytes
        int zeros = 0;
        for (std::size_t i = starts[k] + 1; i < end; ++i) {
            const auto c = static_cast<unsigned char>(stream[i]);
            if (zeros >= 2 && c == 3) {
                zeros = 0;
                continue;
            }
            sei.push_back(c);
            zeros = c == 0 ? zeros + 1 : 0;
        }
        std::size_t j = 0;
        const auto number = [&] {
            std::size_t value = 0;
            while (j < sei.size() && sei[j] == 0xff) value += 255, ++j;
            if (j < sei.size()) value += sei[j++];
            return value;
        };
        while (j < sei.size() && sei[j] != 0x80) {
            const std::size_t type = number();
            const std::size_t size = number();
            if (j + size > sei.size()) break;
            const unsigned char* payload = sei.data() + j;
            j += size;
            if (type != 4 || size < 10 || payload[0] != 0xb5 || std::string(payload + 3, payload + 7) != "GA94" ||
                payload[7] != 3)
                continue;
            const std::size_t count = payload[8] & 0x1f;
            for (std::size_t q = 0; q < count && 10 + 3 * q + 3 <= size; ++q) {
                const unsigned char* cc = payload + 10 + 3 * q;
                if (!(cc[0] & 4) || (cc[0] & 3) != 0) continue;  // valid, field 1
                const char first = static_cast<char>(cc[1] & 0x7f), second = static_cast<char>(cc[2] & 0x7f);
                if (first < 0x20) continue;
                text += first;
                if (second >= 0x20) text += second;
            }
        }
    }
    return text;
}

}  // namespace

namespace {

// OBS streams to an RTMP server on this computer (ffmpeg listening); the
// CEA-608 captions that arrived are read back from what it received.
TEST_F(WatchOnRealObs, StreamCaptionsGoOutOnlyWhileObsStreams) {
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg missing";
    test_support::TempDir dir;
    const std::string received = dir.path() + "/received.flv";
    const unsigned port = test_obs::free_port();
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live";
    test_support::ChildProcess rtmp("/usr/bin/ffmpeg", {},
                                    {"-hide_banner", "-loglevel", "error", "-listen", "1", "-i", url + "/stream", "-c",
                                     "copy", "-y", received});
    streamer_->request("SetStreamServiceSettings",
                       {{"streamServiceType", "rtmp_custom"},
                        {"streamServiceSettings", {{"server", url}, {"key", "stream"}}}});
    watch_->set_stream_captions(true);
    running_ = true;

    // Not streaming: the finished sentence is not sent.
    say("Before the stream. ");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(watch_->view().captions_sent, 0);

    streamer_->request("StartStream");
    ASSERT_TRUE(wait_for([&] { return watch_->view().streaming; }, 10s)) << obs_->log();
    const char* sentences[] = {"Hello and welcome. ", "This is the stream. ", "Thanks for watching. "};
    for (const char* sentence : sentences) {
        say(sentence);
        std::this_thread::sleep_for(2500ms);
    }
    EXPECT_EQ(watch_->view().captions_sent, 3);
    streamer_->request("StopStream");
    ASSERT_TRUE(wait_for([&] { return !watch_->view().streaming; }, 10s));
    ASSERT_TRUE(rtmp.wait(test_support::scaled(15s)).has_value()) << rtmp.err();

    // Not streaming any more: nothing is sent.
    say("After the stream. ");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(watch_->view().captions_sent, 3);

    // ffmpeg's decoder leaves out the SEI after the picture where OBS puts
    // the captions: they are read from the stream itself.
    const std::string annexb = dir.path() + "/received.h264";
    test_support::ChildProcess extract("/usr/bin/ffmpeg", {},
                                       {"-hide_banner", "-loglevel", "error", "-i", received, "-an", "-c:v", "copy",
                                        "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-y", annexb});
    ASSERT_EQ(extract.wait(test_support::scaled(30s)), 0) << extract.err();
    std::ifstream in(annexb, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::stringstream text;
    text << cea608_text(bytes.str());
    std::printf("captions read back from the stream:\n%s\n", text.str().c_str());
    for (const char* sentence : {"Hello and welcome.", "This is the stream.", "Thanks for watching."})
        EXPECT_NE(text.str().find(sentence), std::string::npos) << sentence;
    EXPECT_EQ(text.str().find("Before the stream."), std::string::npos);
    EXPECT_EQ(text.str().find("After the stream."), std::string::npos);
}

}  // namespace

// The microphones of a real sound server through the quilmar_server program:
// a private PulseAudio daemon whose sources are pipes this test feeds in real
// time. A stereo interface with the voice on its right input reaches the
// gateway at the voice's own level; a microphone plugged in after the
// program started appears, under its description, after the list is read
// again, and translates; one unplugged after the list was read fails with
// the device text and opens no other.
#include "live_support.hpp"

#include "child_process.hpp"
#include "http_client.hpp"
#include "local_gateway_process.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include "json_text/json_text.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr const char* GATEWAY_TOKEN = "mic_Token-3";
constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";
constexpr const char* DEVICE_MISSING = "麦克风打开失败：Invalid device";

using engine_live::wait_until;

// A pipe source of its own format, fed `bytes_per_100ms` every 100 ms from
// `pcm`, looped, by a thread of this fixture.
class PacedSource {
public:
    PacedSource(const test_pulse::PulseDaemon& pulse, std::string name, const std::string& description,
                const std::string& format, std::vector<std::uint8_t> pcm, std::size_t bytes_per_100ms)
        : pulse_(pulse), name_(std::move(name)), pcm_(std::move(pcm)) {
        const auto fifo = pulse.runtime_dir() / (name_ + ".own.fifo");
        pulse.pactl({"load-module", "module-pipe-source", "source_name=" + name_, "file=" + fifo.string(), format,
                     "source_properties=device.description=" + description});
        writer_ = std::thread([this, fifo, bytes_per_100ms] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;
            auto next = std::chrono::steady_clock::now();
            std::size_t at = 0;
            while (!done_) {
                std::vector<std::uint8_t> chunk(bytes_per_100ms);
                for (auto& byte : chunk) byte = pcm_[at++ % pcm_.size()];
                if (::write(fd, chunk.data(), chunk.size()) < 0) break;
                next += 100ms;
                std::this_thread::sleep_until(next);
            }
            ::close(fd);
        });
    }
    ~PacedSource() { remove(); }
    PacedSource(const PacedSource&) = delete;
    PacedSource& operator=(const PacedSource&) = delete;

    void remove() {
        if (removed_) return;
        removed_ = true;
        try {
            const std::string modules = pulse_.pactl({"list", "short", "modules"});
            std::istringstream lines(modules);
            for (std::string line; std::getline(lines, line);) {
                if (line.find("source_name=" + name_ + " ") != std::string::npos)
                    pulse_.pactl({"unload-module", line.substr(0, line.find('\t'))});
            }
        } catch (const std::exception&) {
            // gone with the daemon
        }
        done_ = true;
        writer_.join();
    }

private:
    const test_pulse::PulseDaemon& pulse_;
    std::string name_;
    std::vector<std::uint8_t> pcm_;
    std::atomic<bool> done_{false};
    bool removed_ = false;
    std::thread writer_;
};

// One quilmar_server console entry.
class Server {
public:
    Server(const test_pulse::PulseDaemon& pulse, const std::string& gateway_url) {
        auto entry = engine_live::start_console_entry(ORVESSA_QUILMAR_SERVER_PATH, pulse.environment(), gateway_url,
                                                      token, state_.path(), 20s);
        process_ = std::move(entry.process);
        port = entry.port;
    }
    json::object get(const std::string& target) const {
        const auto reply = test_support::send_raw(port, test_support::get_request(port, target, token));
        auto value = json_text::parse(reply.body);
        if (reply.status != 200 || !value || !value->is_object()) throw std::runtime_error("GET " + target + ": " + reply.raw);
        return value->as_object();
    }
    json::object status() const { return get("/api/status"); }
    // The id of the input listed under `name`, or -1.
    long long input_named(const std::string& name) const {
        const auto devices = get("/api/devices");
        for (const auto& entry : devices.at("inputs").as_array())
            if (entry.at("name").as_string() == name) return entry.at("id").to_number<long long>();
        return -1;
    }
    test_support::RawResponse start(long long input) const {
        const json::object body{{"api_key", GATEWAY_TOKEN}, {"workspace_id", "mic-workspace"},
                                {"input_device", input},    {"output_device", -1},
                                {"phrases", json::object{}}};
        return test_support::send_raw(port,
                                      test_support::post_request(port, "/api/start", token, json_text::write(body)));
    }
    void stop() const {
        test_support::send_raw(port, test_support::post_request(port, "/api/stop", token, "{}"));
    }
    bool wait_state(const std::string& text, std::chrono::milliseconds limit = 15s) const {
        return wait_until([&] { return status().at("state").as_string() == text; }, limit);
    }
    bool wait_idle(std::chrono::milliseconds limit = 20s) const {
        return wait_until([&] { return status().at("running") == false; }, limit);
    }

    const std::string token = [] {
        std::string token = "MicrophoneLiveTest_";
        token.resize(43, 'y');
        return token;
    }();
    unsigned short port = 0;

private:
    test_support::TempDir state_;
    std::unique_ptr<test_support::ChildProcess> process_;
};

// Little-endian 16-bit samples.
void put_sample(std::vector<std::uint8_t>& pcm, double value) {
    const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 32767.0 / 32768.0) * 32768.0));
    pcm.push_back(static_cast<std::uint8_t>(sample & 0xff));
    pcm.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xff));
}

double level_db(const std::string& pcm, std::size_t from_sample, std::size_t to_sample) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = from_sample; i < to_sample && 2 * i + 1 < pcm.size(); ++i) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                                      (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8));
        sum += static_cast<double>(sample) * sample;
        ++count;
    }
    return count == 0 ? -200.0 : 10 * std::log10(sum / static_cast<double>(count) / (32768.0 * 32768.0));
}

class Microphones : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speech_ = engine_live::speech_pcm("大家好，欢迎来到今天的直播。", 1000);
        if (speech_.empty()) return;
        pulse_ = std::make_unique<test_pulse::PulseDaemon>(std::vector<std::string>{"speakers"});
        pulse_->add_pipe_source("microphone", std::vector<std::uint8_t>(3200, 0), test_pulse::AfterEnd::loop);
        pulse_->set_default_source("microphone");
        pulse_->set_all_sinks_mute(true);
    }
    static void TearDownTestSuite() { pulse_.reset(); }
    void SetUp() override {
        if (speech_.empty()) GTEST_SKIP() << "espeak-ng and sox are needed for the speech recording";
    }

    static std::vector<std::uint8_t> speech_;
    static std::unique_ptr<test_pulse::PulseDaemon> pulse_;
};

std::vector<std::uint8_t> Microphones::speech_;
std::unique_ptr<test_pulse::PulseDaemon> Microphones::pulse_;

// A 2-input interface at 8 kHz: input 1 open (silence), the voice (a
// 440-Hz tone at -15 dBFS) on input 2. The mean would give -21 dBFS.
TEST_F(Microphones, AStereoInterfaceWithTheVoiceOnTheRightReachesTheGatewayAtItsLevel) {
    test_support::TempDir recorded;
    const auto recording = std::filesystem::path(recorded.path()) / "gateway.raw";
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN, {"--record=" + recording.string()});
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);

    std::vector<std::uint8_t> stereo;
    const double amplitude = 0.25;  // -15.05 dBFS RMS
    for (int i = 0; i < 8000; ++i) {
        put_sample(stereo, 0.0);
        put_sample(stereo, amplitude * std::sin(2 * std::numbers::pi * 440.0 * i / 8000.0));
    }
    PacedSource interface(*pulse_, "interface", "Scarlett-2i2-USB", "format=s16le rate=8000 channels=2", stereo,
                          3200);
    const long long id = server.input_named("Scarlett-2i2-USB");
    ASSERT_GE(id, 0) << json_text::write(server.get("/api/devices"));
    ASSERT_EQ(server.start(id).status, 200);
    ASSERT_TRUE(server.wait_state(TRANSLATING)) << json_text::write(server.status());
    ASSERT_TRUE(wait_until([&] { return server.status().at("input_audio_bytes").to_number<long long>() >= 30 * 3200; },
                           10s));
    server.stop();
    ASSERT_TRUE(server.wait_idle());
    EXPECT_EQ(server.status().at("error"), "");

    std::ifstream in(recording, std::ios::binary);
    const std::string pcm((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(pcm.size(), 30u * 3200u);
    const double tone_db = 20 * std::log10(amplitude / std::sqrt(2.0));
    // From the second second on, one second.
    const double level = level_db(pcm, 16000, 32000);
    std::printf("[ level ] stereo interface, voice on input 2: %.3f dBFS at the gateway (tone %.3f, mean %.3f)\n",
                level, tone_db, tone_db - 6.02);
    EXPECT_NEAR(level, tone_db, 1.0);
}

TEST_F(Microphones, OnePluggedInLaterAppearsAfterARefreshAndTranslatesAndAnUnpluggedOneFailsWithTheDeviceText) {
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    Server server(*pulse_, gateway.url());
    engine_live::FeedClient page(server.port, server.token);
    const auto before = server.get("/api/devices");
    for (const auto& entry : before.at("inputs").as_array()) {
        EXPECT_NE(entry.at("name").as_string(), "pulse");
        EXPECT_NE(entry.at("name").as_string(), "default");
    }
    ASSERT_EQ(server.input_named("USB-麦克风"), -1);

    long long id = -1;
    {
        PacedSource usb(*pulse_, "usb_mic", "USB-麦克风", "format=s16le rate=16000 channels=1", speech_, 3200);
        id = server.input_named("USB-麦克风");
        ASSERT_GE(id, 0) << json_text::write(server.get("/api/devices"));
        ASSERT_EQ(server.start(id).status, 200);
        ASSERT_TRUE(server.wait_state(TRANSLATING)) << json_text::write(server.status());
        ASSERT_TRUE(wait_until([&] { return !server.status().at("transcript").as_string().empty(); }, 20s))
            << json_text::write(server.status());
        server.stop();
        ASSERT_TRUE(server.wait_idle());
        EXPECT_EQ(server.status().at("error"), "");

        // Unplugged after the list was read.
        EXPECT_EQ(server.input_named("USB-麦克风"), id);
        usb.remove();
    }
    const auto connections = [&] {
        int count = 0;
        for (const auto& line : gateway.log_lines())
            if (line == "connection") ++count;
        return count;
    };
    const int connected = connections();
    ASSERT_EQ(server.start(id).status, 200);
    ASSERT_TRUE(server.wait_idle()) << json_text::write(server.status());
    EXPECT_EQ(server.status().at("error"), DEVICE_MISSING);
    EXPECT_EQ(connections(), connected) << "it failed at the microphone, before the gateway";
    EXPECT_EQ(server.input_named("USB-麦克风"), -1) << "gone from the list read anew";

    // Plugged in again: its id of before.
    PacedSource again(*pulse_, "usb_mic", "USB-麦克风", "format=s16le rate=16000 channels=1", speech_, 3200);
    EXPECT_EQ(server.input_named("USB-麦克风"), id);
}

}  // namespace

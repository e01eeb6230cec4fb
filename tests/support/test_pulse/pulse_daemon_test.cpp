#include "test_pulse/pulse_daemon.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace test_pulse {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> ramp(int samples) {
    std::vector<std::uint8_t> pcm;
    for (int i = 0; i < samples; ++i) {
        pcm.push_back(static_cast<std::uint8_t>(i & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>((i >> 8) & 0xFF));
    }
    return pcm;
}

std::vector<std::int16_t> samples(const std::string& bytes) {
    std::vector<std::int16_t> result(bytes.size() / 2);
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                              (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return result;
}

// Records `source` for 1.2 s and checks that it heard the 8000-sample ramp
// looped at the real-time pace of 16000 samples a second.
void expect_looped_ramp(const PulseDaemon& daemon, const std::string& source) {
    const std::vector<std::int16_t> heard = samples(daemon.record(source, 1200ms));
    ASSERT_GT(heard.size(), 8000u);
    EXPECT_LT(heard.size(), 32000u);
    std::size_t in_order = 0;
    for (std::size_t i = 1; i < heard.size(); ++i) {
        in_order += heard[i] == (heard[i - 1] + 1) % 8000 ? 1 : 0;
    }
    EXPECT_GT(in_order, heard.size() * 99 / 100);
}

TEST(PulseDaemon, PipeSourceDeliversTheLoopedPcmInRealTime) {
    PulseDaemon daemon({});
    daemon.add_pipe_source("mic", ramp(8000));  // 0.5 s, looped
    expect_looped_ramp(daemon, "mic");
}

TEST(PulseDaemon, ClientsFindTheDaemonThroughItsEnvironment) {
    PulseDaemon daemon({"speakers"});
    const auto environment = daemon.environment();
    ASSERT_EQ(environment.size(), 3u);
    EXPECT_EQ(environment[0].first, "XDG_RUNTIME_DIR");
    EXPECT_EQ(environment[0].second, daemon.runtime_dir().string());
    EXPECT_EQ(environment[1].second, "unix:" + daemon.socket_path().string());

    daemon.set_sink_mute("speakers", true);
    EXPECT_NE(daemon.pactl({"list", "sinks"}).find("Mute: yes"), std::string::npos);
    daemon.add_sink("hdmi");
    EXPECT_NE(daemon.pactl({"list", "short", "sinks"}).find("hdmi"), std::string::npos);
    daemon.remove_sink("hdmi");
    EXPECT_EQ(daemon.pactl({"list", "short", "sinks"}).find("hdmi"), std::string::npos);
}

TEST(PulseDaemon, RestartBringsBackTheCurrentDevices) {
    PulseDaemon daemon({"speakers"});
    daemon.add_sink("hdmi");
    daemon.add_pipe_source("mic", ramp(8000));
    daemon.kill();
    EXPECT_FALSE(daemon.running());
    EXPECT_THROW(daemon.pactl({"info"}), std::runtime_error);

    daemon.start();
    const std::string sinks = daemon.pactl({"list", "short", "sinks"});
    EXPECT_NE(sinks.find("speakers"), std::string::npos);
    EXPECT_NE(sinks.find("hdmi"), std::string::npos);
    expect_looped_ramp(daemon, "mic");
}

}  // namespace
}  // namespace test_pulse

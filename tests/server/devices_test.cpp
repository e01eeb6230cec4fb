// GET /api/devices: a computer without any sound device or sound server
// (PortAudio's list), then one whose sound server offers microphones, one of
// them plugged in, out and in again while the program runs.
#include "quilmar/engine/capture.hpp"
#include "quilmar/server/audio_library.hpp"
#include "quilmar/server/page_routes.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>

namespace {

boost::json::object devices(quilmar::AudioLibrary& audio) {
    const auto reply = quilmar::server::devices_reply(audio.devices(true));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    auto value = boost::json::parse(reply.body).as_object();
    std::vector<std::string> keys;
    for (const auto& member : value) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"inputs", "outputs", "default_input"}));
    return value;
}

TEST(DeviceRoute, ListsTheSoundServersMicrophonesWithTheDefaultInput) {
    // No sound server reachable: nothing to list, and no default input.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    {
        quilmar::AudioLibrary audio;
        audio.ready();
        const auto list = devices(audio);
        for (const auto& entry : list.at("inputs").as_array()) {
            EXPECT_NE(entry.at("name").as_string(), "pulse");  // the server is out of reach
        }
        if (list.at("inputs").as_array().empty()) EXPECT_EQ(list.at("default_input"), -1);
    }

    // A sound server: its microphones are the inputs, under their
    // descriptions, each once; its outputs' monitors are none of them.
    test_pulse::PulseDaemon daemon({"speakers"});
    daemon.add_pipe_source("mic", std::vector<std::uint8_t>(3200, 0));
    daemon.set_default_source("mic");
    daemon.export_environment();
    quilmar::AudioLibrary audio;
    audio.ready();
    const auto description = [&](const std::string& source) {
        const std::string listed = daemon.pactl({"list", "sources"});
        const auto at = listed.find("Name: " + source + "\n");
        const auto line = listed.find("Description: ", at);
        return listed.substr(line + 13, listed.find('\n', line) - line - 13);
    };
    const auto list = devices(audio);
    const auto& inputs = list.at("inputs").as_array();
    const auto& outputs = list.at("outputs").as_array();
    ASSERT_EQ(inputs.size(), 1u) << boost::json::serialize(list);
    EXPECT_EQ(inputs.at(0).at("name").as_string(), description("mic"));
    const std::int64_t mic = inputs.at(0).at("id").as_int64();
    EXPECT_EQ(list.at("default_input"), mic);
    std::optional<std::int64_t> pulse_out;
    for (const auto& entry : outputs) {
        if (entry.at("name").as_string() == "pulse") pulse_out = entry.at("id").as_int64();
    }
    ASSERT_TRUE(pulse_out) << "outputs as PortAudio reports them";

    // A list asked for while a PortAudio stream is open leaves PortAudio as
    // it is: the stream goes on delivering.
    {
        auto use = audio.use();
        const auto index = audio.index_of(*pulse_out);
        ASSERT_TRUE(index);
        auto stream = quilmar::portaudio_capture()->open(*index);
        stream->start();
        std::array<char, quilmar::BLOCK_BYTES> block{};
        const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
        EXPECT_EQ(stream->read(block.data(), soon()), quilmar::ReadResult::block);
        EXPECT_EQ(devices(audio).at("inputs").as_array().size(), 1u);
        for (int i = 0; i < 5; ++i) EXPECT_NE(stream->read(block.data(), soon()), quilmar::ReadResult::gone);
        stream->stop();
    }

    // Plugged in later: listed at the next request under an id of its own;
    // unplugged: gone; plugged in again: its id of before.
    daemon.add_pipe_source("mic2", std::vector<std::uint8_t>(3200, 0));
    auto later = devices(audio);
    ASSERT_EQ(later.at("inputs").as_array().size(), 2u) << boost::json::serialize(later);
    EXPECT_EQ(later.at("inputs").as_array().at(0).at("id").as_int64(), mic);  // ascending ids
    const std::int64_t mic2 = later.at("inputs").as_array().at(1).at("id").as_int64();
    EXPECT_GT(mic2, mic);
    EXPECT_EQ(audio.source_of(mic2), "mic2");
    daemon.remove_pipe_source("mic2");
    later = devices(audio);
    EXPECT_EQ(later.at("inputs").as_array().size(), 1u);
    EXPECT_FALSE(audio.source_of(mic2));
    daemon.add_pipe_source("mic2", std::vector<std::uint8_t>(3200, 0));
    later = devices(audio);
    ASSERT_EQ(later.at("inputs").as_array().size(), 2u);
    EXPECT_EQ(later.at("inputs").as_array().at(1).at("id").as_int64(), mic2);
}

}  // namespace

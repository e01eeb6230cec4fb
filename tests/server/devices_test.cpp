// GET /api/devices from PortAudio: a computer without any sound device, then
// one whose sound server offers a microphone and outputs.
#include "quilmar/server/audio_library.hpp"
#include "quilmar/server/page_routes.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

boost::json::object devices() {
    const auto reply = quilmar::server::devices_reply();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    auto value = boost::json::parse(reply.body).as_object();
    std::vector<std::string> keys;
    for (const auto& member : value) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"inputs", "outputs", "default_input"}));
    return value;
}

TEST(DeviceRoute, ListsInputsAndOutputsByIndexWithTheDefaultInput) {
    // No sound server reachable: nothing to list, and no default input.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
    {
        quilmar::AudioLibrary audio;
        audio.ready();
        const auto list = devices();
        for (const auto& entry : list.at("inputs").as_array()) {
            EXPECT_NE(entry.at("name").as_string(), "pulse");  // the server is out of reach
        }
        if (list.at("inputs").as_array().empty()) EXPECT_EQ(list.at("default_input"), -1);
    }

    test_pulse::PulseDaemon daemon({"speakers"});
    daemon.add_pipe_source("mic", std::vector<std::uint8_t>(3200, 0));
    daemon.export_environment();
    quilmar::AudioLibrary audio;
    audio.ready();
    const auto list = devices();
    const auto& inputs = list.at("inputs").as_array();
    const auto& outputs = list.at("outputs").as_array();
    ASSERT_FALSE(inputs.empty());
    std::optional<std::int64_t> pulse_in;
    std::optional<std::int64_t> pulse_out;
    std::int64_t previous = -1;
    for (const auto& entry : inputs) {
        const auto& object = entry.as_object();
        EXPECT_EQ(object.begin()->key(), "id");
        EXPECT_GT(object.at("id").as_int64(), previous);  // ascending index
        previous = object.at("id").as_int64();
        if (object.at("name").as_string() == "pulse") pulse_in = previous;
    }
    for (const auto& entry : outputs) {
        if (entry.at("name").as_string() == "pulse") pulse_out = entry.at("id").as_int64();
    }
    ASSERT_TRUE(pulse_in && pulse_out);
    EXPECT_EQ(*pulse_in, *pulse_out);  // one device with both directions, one index
    EXPECT_TRUE(list.at("default_input").is_int64());
    EXPECT_GE(list.at("default_input").as_int64(), 0);
}

}  // namespace

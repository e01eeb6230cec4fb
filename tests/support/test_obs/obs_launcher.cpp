// obs_for_tests: the OBS fixture for the page tests (which are scripts, not
// C++). Starts a real OBS with test_obs::ObsStudio, sound to the PulseAudio
// daemon of its own environment, and prints one line:
//   {"port": P, "password": "...", "config_home": "..."}
// Then reads commands from standard input, one a line, answering each with
// one line: "stop" (OBS ends as the fixture stops it; "stopped"), "start"
// ("started"), "carrier "NAME" SINK" (an audio capture of SINK's monitor
// named NAME, hidden in the program scene, muted and monitored and put out:
// what a streamer who carries the English that way may have left; "added"),
// and what a streamer does in OBS: "mute "NAME"" / "unmute "NAME"" ("done"),
// "monitor "NAME"" (monitor and output; "done"), "monitor-type "NAME"" (the
// type), "record-start" ("recording") and "record-stop" (the file's path).
// At the end of its input OBS is stopped and the program ends.
#include "obs_link/link.hpp"
#include "test_obs/obs_studio.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

namespace {
using namespace std::chrono_literals;

obs_link::LinkOptions link_to(const test_obs::ObsStudio& obs) {
    obs_link::LinkOptions options;
    const obs_link::ServerSettings settings{true, obs.port(), true, obs.password()};
    options.read_settings = [settings] { return std::optional(settings); };
    options.first_retry = 100ms;
    return options;
}

void add_carrier(const test_obs::ObsStudio& obs, const std::string& name, const std::string& sink) {
    obs_link::ObsLink link(link_to(obs));
    link.start();
    for (int i = 0; i < 250 && !link.connected(); ++i) std::this_thread::sleep_for(20ms);
    const auto scene = link.request("GetCurrentProgramScene").at("currentProgramSceneName");
    link.request("CreateInput", {{"sceneName", scene},
                                 {"inputName", name},
                                 {"inputKind", "pulse_output_capture"},
                                 {"inputSettings", {{"device_id", sink + ".monitor"}}},
                                 {"sceneItemEnabled", false}});
    link.request("SetInputMute", {{"inputName", name}, {"inputMuted", true}});
    link.request("SetInputAudioMonitorType",
                 {{"inputName", name}, {"monitorType", "OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT"}});
    link.stop();
}

// One thing a streamer does in OBS; the answer line.
std::string streamer_does(const test_obs::ObsStudio& obs, const std::string& command, const std::string& name) {
    obs_link::ObsLink link(link_to(obs));
    link.start();
    for (int i = 0; i < 250 && !link.connected(); ++i) std::this_thread::sleep_for(20ms);
    std::string answer = "done";
    if (command == "mute" || command == "unmute") {
        link.request("SetInputMute", {{"inputName", name}, {"inputMuted", command == "mute"}});
    } else if (command == "monitor") {
        link.request("SetInputAudioMonitorType",
                     {{"inputName", name}, {"monitorType", "OBS_MONITORING_TYPE_MONITOR_AND_OUTPUT"}});
    } else if (command == "monitor-type") {
        answer = link.request("GetInputAudioMonitorType", {{"inputName", name}}).at("monitorType").as_string();
    } else if (command == "record-start") {
        link.request("StartRecord");
        answer = "recording";
    } else if (command == "record-stop") {
        answer = link.request("StopRecord").at("outputPath").as_string();
    } else {
        answer = "unknown";
    }
    link.stop();
    return answer;
}

}  // namespace

int main() {
    try {
        test_obs::ObsOptions options;
        for (const char* name : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_COOKIE"})
            if (const char* value = std::getenv(name)) options.pulse_environment.emplace_back(name, value);
        test_obs::ObsStudio obs(options);
        obs.start();
        std::cout << boost::json::serialize(boost::json::object{
                         {"port", obs.port()}, {"password", obs.password()}, {"config_home", obs.config_home()}})
                  << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            std::istringstream words(line);
            std::string command;
            words >> command;
            if (command == "stop") {
                obs.stop();
                std::cout << "stopped" << std::endl;
            } else if (command == "start") {
                obs.start();
                std::cout << "started" << std::endl;
            } else if (command == "carrier") {
                std::string name, sink;
                words >> std::quoted(name) >> sink;
                add_carrier(obs, name, sink);
                std::cout << "added" << std::endl;
            } else {
                std::string name;
                words >> std::quoted(name);
                std::cout << streamer_does(obs, command, name) << std::endl;
            }
        }
        obs.stop();
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "obs_for_tests: " << failure.what() << std::endl;
        return 1;
    }
}

// The process-wide objects, created once at start-up in this order and kept
// for the life of the process: PortAudio made ready (on a thread of its own;
// the device route and the microphone wait for it), TOKEN (the local access
// token in force), the hub `broadcast`, the microphone with its level meters
// and the engine `engine`, which builds
// the platform's output mute guard. Also the wiring of the local control
// server's routes onto them.
#pragma once

#include "obs_link/link.hpp"
#include "obs_link/obs_watch.hpp"
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine.hpp"
#include "quilmar/engine/microphone_meter.hpp"
#include "quilmar/server/audio_library.hpp"
#include "quilmar/server/local_server.hpp"

#include <functional>
#include <memory>
#include <string>

namespace quilmar {

// Tells the user about a start-up failure that ends the process from another
// thread (the audio library's, on its probing thread): called with the
// failure's message after it has gone to standard error, just before the
// process ends.
using StartUpNotice = std::function<void(const std::string& message)>;

struct Process {
    explicit Process(StartUpNotice notice = {});

    AudioLibrary audio;
    const std::string TOKEN;
    obs_feed::Broadcast broadcast;
    // The microphone (PortAudio's devices and the sound server's), and the
    // level of what the run reads from it and of the latest look.
    std::shared_ptr<CaptureDevice> microphone;
    std::shared_ptr<LevelMeter> run_level;
    LevelMeter look_level;
    Engine engine;
    // The optional link to OBS's WebSocket server and what it watches there;
    // started by start_obs_link once the server's port is known.
    obs_link::ObsLink obs;
    obs_link::ObsWatch obs_watch;
};

// Runs the start-up on first call and returns the process-wide objects. Any
// failure escapes to the caller, which ends the process with it; `notice`
// (first call only) is told of the one that comes later, on another thread.
Process& start_up(StartUpNotice notice = {});

// The routes and pages of the local control server, served from `process`.
server::Site make_site(Process& process);

// Starts the link to OBS, which links by itself whenever OBS answers; `port`
// is the one the control server is bound to (the OBS page's address).
void start_obs_link(Process& process, unsigned short port);

}  // namespace quilmar

// The process-wide objects, created once at start-up in this order and kept
// for the life of the process: PortAudio made ready (on a thread of its own;
// the device route and the microphone wait for it), TOKEN (the local access
// token in force), the hub `broadcast` and the engine `engine`, which builds
// the platform's output mute guard. Also the wiring of the local control
// server's routes onto them.
#pragma once

#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine.hpp"
#include "quilmar/server/audio_library.hpp"
#include "quilmar/server/local_server.hpp"

#include <string>

namespace quilmar {

struct Process {
    Process();

    AudioLibrary audio;
    const std::string TOKEN;
    obs_feed::Broadcast broadcast;
    Engine engine;
};

// Runs the start-up on first call and returns the process-wide objects. Any
// failure escapes to the caller, which ends the process with it.
Process& start_up();

// The routes and pages of the local control server, served from `process`.
server::Site make_site(Process& process);

}  // namespace quilmar

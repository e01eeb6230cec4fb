// process_exit_probe: the process-wide objects at an exit() path. It makes
// them, keeps a thread busy on the hub and the engine (as a feed connection
// or a translation worker would be), and calls exit(); an exit handler that
// was registered before the objects were made runs after every static
// destructor of theirs, uses them once more and prints "alive" when they
// are still whole (the audio library is still up: a destroyed one has shut
// PortAudio down).
#include "quilmar/server/process.hpp"

#include <portaudio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
    std::atexit([] {
        quilmar::Process& process = quilmar::start_up();
        const auto hub = process.broadcast.status();
        const auto snapshot = process.engine.snapshot();
        const bool whole = Pa_GetDeviceCount() >= 0 && snapshot.at("running") == false;
        std::printf("%s %zu\n", whole ? "alive" : "destroyed", hub.listeners);
        std::fflush(stdout);
    });
    quilmar::Process& process = quilmar::start_up();
    process.audio.ready();
    std::thread([&process] {
        for (;;) {
            process.broadcast.status();
            process.engine.snapshot();
        }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::exit(0);
}

// The sound server's microphones on Linux (PulseAudio, or PipeWire through
// its PulseAudio interface): listed under the descriptions the desktop's
// sound settings show, and captured from the one chosen, at the source's own
// channels and rate, so that the server mixes nothing down (which channel
// carries the voice is chosen by the conversion). PortAudio reaches the
// server only through ALSA's "pulse" and "default" devices, which follow the
// server's default source and carry no name of their own.
//
// On other systems there is no such server: the list is empty and opening fails.
#pragma once

#include "quilmar/engine/capture.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quilmar::pulse {

struct Source {
    std::string name;         // the server's own name, which opens it
    std::string description;  // what the desktop shows
};

struct Sources {
    std::vector<Source> sources;  // by the server's order; the outputs' monitors left out
    std::string default_source;   // its name, or "" when the default is none of them
};

// The microphones, or nothing when no sound server answers within `limit`.
std::optional<Sources> list_sources(std::chrono::milliseconds limit);

// Opens (does not start) a stream of the source with this name. A source
// that is not there fails with the device text.
std::unique_ptr<CaptureStream> open_source(const std::string& name);

}  // namespace quilmar::pulse

// Systems without a PulseAudio server: nothing to list, nothing to open.
#include "quilmar/engine/pulse_capture.hpp"

namespace quilmar::pulse {

std::optional<Sources> list_sources(std::chrono::milliseconds) {
    return std::nullopt;
}

std::unique_ptr<CaptureStream> open_source(const std::string&) {
    throw AudioError(DEVICE_MISSING);
}

}  // namespace quilmar::pulse

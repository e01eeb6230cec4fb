// The Linux guard: it watches every playback sink of the PulseAudio server
// (PipeWire's PulseAudio service serves too). The sinks are read afresh for
// every snapshot over one kept connection; a connection found lost fails
// that read and is made again by the next one. Every wait is bounded, so a
// frozen server makes the check fail closed instead of hanging.
#pragma once

#include "audio_safety/endpoint_list.hpp"
#include "audio_safety/endpoint_output_safety.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace audio_safety {

// Every sink of the PulseAudio server with its mute state. Safe for
// concurrent callers; each call waits at most `wait_limit` in all,
// connecting included.
class PulseSinks final : public EndpointLister {
public:
    explicit PulseSinks(std::chrono::milliseconds wait_limit);
    ~PulseSinks() override;

    std::vector<Endpoint> list() override;

private:
    class Connection;

    const std::chrono::milliseconds wait_limit_;
    std::timed_mutex mutex_;
    std::unique_ptr<Connection> connection_;  // made at the first list
};

class PulseOutputSafety final : public EndpointOutputSafety {
public:
    static constexpr std::chrono::milliseconds DEFAULT_WAIT_LIMIT{2000};

    explicit PulseOutputSafety(std::chrono::milliseconds wait_limit = DEFAULT_WAIT_LIMIT);

protected:
    const char* failure_message() const noexcept override;
};

}  // namespace audio_safety

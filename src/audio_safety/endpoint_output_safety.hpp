// Guards that watch every playback endpoint the system lists: the outputs
// are safe only when there is at least one endpoint, each has an ID, and
// each is muted. `WindowsOutputSafety` lists the active render endpoints of
// Windows Core Audio; the Linux guard lists PulseAudio sinks.
#pragma once

#include "audio_safety/endpoint_list.hpp"
#include "audio_safety/output_safety.hpp"

#include <memory>

namespace audio_safety {

class EndpointOutputSafety : public OutputSafety {
protected:
    explicit EndpointOutputSafety(std::unique_ptr<EndpointLister> lister);

    OutputCheck read_outputs() override;

public:
    std::vector<NamedOutput> named_outputs() override;

protected:

private:
    std::unique_ptr<EndpointLister> lister_;
};

class WindowsOutputSafety final : public EndpointOutputSafety {
public:
#ifdef _WIN32
    // The active render endpoints through COM, whose multithreaded apartment
    // the guard keeps alive for as long as it lives (ComRenderEndpoints).
    WindowsOutputSafety();
#endif
    explicit WindowsOutputSafety(std::unique_ptr<EndpointLister> lister);

protected:
    const char* failure_message() const noexcept override;
};

}  // namespace audio_safety

// The playback endpoints that a guard lists and judges as a whole: every
// active endpoint of Windows, every sink of the PulseAudio server.
#pragma once

#include <string>
#include <vector>

namespace audio_safety {

struct Endpoint {
    std::string id;  // endpoint ID text or sink name, UTF-8
    bool muted = false;
};

// Reads every playback endpoint, in the system's order. Every endpoint is
// read before anything is judged; a failure on any endpoint throws and
// fails the whole list.
class EndpointLister {
public:
    virtual ~EndpointLister() = default;
    virtual std::vector<Endpoint> list() = 0;
};

}  // namespace audio_safety

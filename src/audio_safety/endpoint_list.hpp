// The playback endpoints that a guard lists and judges as a whole: every
// active endpoint of Windows, every sink of the PulseAudio server.
#pragma once

#include <string>
#include <vector>

namespace audio_safety {

struct Endpoint {
    std::string id;  // endpoint ID text or sink name, UTF-8
    bool muted = false;
    std::string name = {};  // what the system calls it for the user, UTF-8; may be empty
};

// Reads every playback endpoint, in the system's order. Every endpoint is
// read before anything is judged; a failure on any endpoint throws and
// fails the whole list.
class EndpointLister {
public:
    virtual ~EndpointLister() = default;
    virtual std::vector<Endpoint> list() = 0;
    // The same list with the endpoints' names, where the names cost more to
    // read than the mute states (Windows): only for showing them.
    virtual std::vector<Endpoint> list_named() { return list(); }
};

}  // namespace audio_safety

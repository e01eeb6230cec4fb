// The active render endpoints of Windows Core Audio with their mute states.
// COM is initialised on the calling thread around each listing and
// uninitialised after it, so any thread may list.
#pragma once

#include "audio_safety/endpoint_list.hpp"

namespace audio_safety {

class ComRenderEndpoints final : public EndpointLister {
public:
    std::vector<Endpoint> list() override;
};

}  // namespace audio_safety

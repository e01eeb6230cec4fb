// The active render endpoints of Windows Core Audio with their mute states.
// COM's multithreaded apartment is kept alive for as long as a lister
// lives, so that any thread may list without setting COM up and tearing it
// down around each listing.
#pragma once

#include "audio_safety/endpoint_list.hpp"

#include <vector>

namespace audio_safety {

// Keeps the process's multithreaded apartment (MTA) alive while it lives
// (CoIncrementMTAUsage, Windows 8 and later). While the MTA lives, a thread
// that never initialised COM works in it as a member of the implicit MTA:
// the capture thread's check every 100 ms costs no COM set-up. A thread
// that runs a single-threaded apartment of its own (PortAudio sets one up
// on the thread that starts it) keeps using that one. The usage is taken on
// a short-lived thread, because CoIncrementMTAUsage puts a calling thread
// that has no apartment into the MTA, and the constructing thread (the main
// thread, whose window wants a single-threaded apartment) must stay free to
// choose.
class MtaUsage {
public:
    MtaUsage() noexcept;  // a failure leaves held() false
    ~MtaUsage();
    MtaUsage(const MtaUsage&) = delete;
    MtaUsage& operator=(const MtaUsage&) = delete;

    bool held() const noexcept { return cookie_ != nullptr; }

private:
    void* cookie_ = nullptr;  // CO_MTA_USAGE_COOKIE
};

// Lists on the calling thread, which must be able to use COM already: a
// member of the MTA (explicit or implicit) or a thread with its own
// single-threaded apartment. Any failed call throws and fails the whole list.
// With `with_names`, each endpoint's friendly name too.
std::vector<Endpoint> list_render_endpoints(bool with_names = false);

// The product's lister: holds the MTA for its whole life and lists on
// whatever thread calls. Without the MTA (its usage could not be taken)
// every listing fails, so the guard reports the outputs as unverified.
class ComRenderEndpoints final : public EndpointLister {
public:
    std::vector<Endpoint> list() override;
    std::vector<Endpoint> list_named() override;

private:
    MtaUsage mta_;
};

}  // namespace audio_safety

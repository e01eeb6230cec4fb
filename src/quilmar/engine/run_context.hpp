// One translation run's context: what the worker, the microphone watchdog
// and the gateway session's callbacks share. It lives as long as any of them
// can still use it, also after the worker has returned.
#pragma once

#include "audio_safety/output_safety.hpp"
#include "gateway_client/remote_session.hpp"
#include "quilmar/engine/capture.hpp"
#include "quilmar/engine/one_shot_timer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quilmar {

class Engine;

// Thrown inside the worker to end a run early, straight to the clean-up.
struct EndRun {};

struct RunContext {
    RunContext(Engine& engine, std::uint64_t serial, unsigned long long hub_generation, std::string key,
               std::string workspace, long long inp, gateway_client::Phrases phrases,
               audio_safety::DeviceList output_devices);
    ~RunContext();
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    Engine& engine;
    const std::uint64_t serial;  // which accepted start this run belongs to
    // The hub generation this run's start prepared: its sends and halts carry
    // it, so the hub refuses them once a newer start has prepared it.
    const unsigned long long hub_generation;

    const std::string workspace;
    const long long inp;
    const gateway_client::Phrases phrases;
    const audio_safety::DeviceList output_devices;

    std::unique_ptr<CaptureStream> capture;          // the worker's alone
    std::unique_ptr<OneShotTimer> open_guard;        // the worker's alone
    std::optional<std::string> failure;              // set only by the failure path
    bool failing = false;                            // under the engine's lock; set by the failure path

    // Every occurrence of the gateway token replaced by "[已隐藏]"; the text
    // unchanged once the token has been cleared. Any thread.
    std::string redact(std::string text) const;
    // The gateway token, until the clean-up clears it.
    std::string token() const {
        std::lock_guard guard(mutex_);
        return key_;
    }
    void clear_token() {
        std::lock_guard guard(mutex_);
        key_.clear();
    }

    // The session, shared with the watchdog thread.
    std::shared_ptr<gateway_client::RemoteSession> session() const {
        std::lock_guard guard(mutex_);
        return session_;
    }
    void set_session(std::shared_ptr<gateway_client::RemoteSession> session) {
        std::lock_guard guard(mutex_);
        session_ = std::move(session);
    }

private:
    mutable std::mutex mutex_;  // guards key_ and session_; never held while calling out
    std::string key_;           // the gateway token; cleared by the clean-up
    std::shared_ptr<gateway_client::RemoteSession> session_;
};

}  // namespace quilmar

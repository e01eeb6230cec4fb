// Helpers of the gateway client tests: an event recorder and a guard that
// points LIVE_TRANSLATOR_GATEWAY_URL at a local gateway for one test.
#pragma once

#include "gateway_client/endpoint_policy.hpp"
#include "gateway_client/remote_session.hpp"
#include "json_text/json_text.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace gateway_test {

inline constexpr const char* TOKEN = "test_token-1";

class EndpointGuard {
public:
    explicit EndpointGuard(const std::string& url) { setenv(gateway_client::ENDPOINT_VARIABLE, url.c_str(), 1); }
    ~EndpointGuard() { unsetenv(gateway_client::ENDPOINT_VARIABLE); }
};

// Records events ("kind" or "kind payload") and audio as a session delivers them.
class Recorder {
public:
    gateway_client::AudioCallback audio() {
        return [this](const std::string& pcm) {
            std::lock_guard lock(mutex_);
            audio_.push_back(pcm);
        };
    }
    gateway_client::EventCallback events() {
        return [this](const std::string& kind, const boost::json::value& payload) {
            std::lock_guard lock(mutex_);
            kinds_.push_back(kind);
            payloads_.push_back(payload);
            cv_.notify_all();
        };
    }
    bool wait_for(const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& k : kinds_)
                if (k == kind) return true;
            return false;
        });
    }
    std::vector<std::string> kinds() const {
        std::lock_guard lock(mutex_);
        return kinds_;
    }
    // The kinds that came from the receiver (without "connected").
    std::vector<std::string> receiver_kinds() const {
        std::vector<std::string> out;
        for (const auto& k : kinds())
            if (k != "connected") out.push_back(k);
        return out;
    }
    boost::json::value payload(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kinds_.size(); ++i)
            if (kinds_[i] == kind) return payloads_[i];
        return nullptr;
    }
    std::vector<std::string> audio_messages() const {
        std::lock_guard lock(mutex_);
        return audio_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> kinds_;
    std::vector<boost::json::value> payloads_;
    std::vector<std::string> audio_;
};

}  // namespace gateway_test

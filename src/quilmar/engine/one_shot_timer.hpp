// A one-shot timer that runs its action on a thread of its own unless it is
// cancelled first. The thread never keeps the process alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quilmar {

class OneShotTimer {
public:
    OneShotTimer(std::chrono::steady_clock::duration delay, std::function<void()> action)
        : state_(std::make_shared<State>()) {
        std::thread([state = state_, delay, action = std::move(action)] {
            std::unique_lock lock(state->mutex);
            if (state->wake.wait_for(lock, delay, [&] { return state->cancelled; })) return;
            lock.unlock();
            action();
        }).detach();
    }
    ~OneShotTimer() { cancel(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // After this returns the action will not start (it may already run).
    void cancel() {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        state_->wake.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        bool cancelled = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quilmar

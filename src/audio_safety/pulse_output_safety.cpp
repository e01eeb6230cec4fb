#include "audio_safety/pulse_output_safety.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace audio_safety {

namespace {

constexpr const char* LINUX_FAILED = "无法确认 Linux 输出已静音，已阻止翻译。";
constexpr const char* CLIENT_NAME = "orvessa-output-guard";

using Clock = std::chrono::steady_clock;

struct MainloopFree {
    void operator()(pa_mainloop* loop) const noexcept { pa_mainloop_free(loop); }
};

struct ContextClose {
    void operator()(pa_context* context) const noexcept {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

// Cancels an unfinished request, so that its callback can no longer reach
// the caller's state, and drops our reference.
struct OperationRelease {
    void operator()(pa_operation* operation) const noexcept {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
    }
};

struct SinkListing {
    std::vector<Endpoint> sinks;
    bool complete = false;
    bool failed = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto& listing = *static_cast<SinkListing*>(userdata);
    if (eol < 0) {
        listing.failed = true;
    } else if (eol > 0) {
        listing.complete = true;
    } else if (info) {
        listing.sinks.push_back(
            Endpoint{info->name ? info->name : "", info->mute != 0, info->description ? info->description : ""});
    } else {
        listing.failed = true;
    }
}

}  // namespace

// One client connection on a private main loop that only the caller drives,
// in bounded steps.
class PulseSinks::Connection {
public:
    explicit Connection(Clock::time_point deadline)
        : loop_(pa_mainloop_new()) {
        if (!loop_) {
            throw std::runtime_error("no main loop");
        }
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), CLIENT_NAME));
        if (!context_) {
            throw std::runtime_error("no context");
        }
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            throw std::runtime_error("connect refused");
        }
        run_until(deadline, [this] {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            if (!PA_CONTEXT_IS_GOOD(state)) {
                throw std::runtime_error("connection failed");
            }
            return state == PA_CONTEXT_READY;
        });
    }

    std::vector<Endpoint> sinks(Clock::time_point deadline) {
        if (pa_context_get_state(context_.get()) != PA_CONTEXT_READY) {
            throw std::runtime_error("connection lost");
        }
        SinkListing listing;
        const std::unique_ptr<pa_operation, OperationRelease> operation(
            pa_context_get_sink_info_list(context_.get(), on_sink, &listing));
        if (!operation) {
            throw std::runtime_error("sink list refused");
        }
        // A lost connection cancels the request, which ends the wait too.
        run_until(deadline, [&] {
            return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING;
        });
        if (!listing.complete || listing.failed) {
            throw std::runtime_error("sink list incomplete");
        }
        return std::move(listing.sinks);
    }

private:
    template <class Done>
    void run_until(Clock::time_point deadline, Done done) {
        while (!done()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("server did not answer in time");
            }
            const int timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
            if (pa_mainloop_prepare(loop_.get(), timeout) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
                pa_mainloop_dispatch(loop_.get()) < 0) {
                throw std::runtime_error("main loop failed");
            }
        }
    }

    // The loop outlives the context that runs on it.
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;
    std::unique_ptr<pa_context, ContextClose> context_;
};

PulseSinks::PulseSinks(std::chrono::milliseconds wait_limit) : wait_limit_(wait_limit) {}

PulseSinks::~PulseSinks() = default;

std::vector<Endpoint> PulseSinks::list() {
    const Clock::time_point deadline = Clock::now() + wait_limit_;
    {
        std::unique_lock lock(mutex_);
        if (!idle_.wait_until(lock, deadline, [this] { return !busy_; })) {
            throw std::runtime_error("another read did not finish in time");
        }
        busy_ = true;
    }
    struct Release {
        PulseSinks& sinks;
        ~Release() {
            {
                std::lock_guard lock(sinks.mutex_);
                sinks.busy_ = false;
            }
            sinks.idle_.notify_one();
        }
    } release{*this};

    try {
        if (!connection_) {
            connection_ = std::make_unique<Connection>(deadline);
        }
        return connection_->sinks(deadline);
    } catch (...) {
        // Whatever failed, the next read starts on a fresh connection.
        connection_.reset();
        throw;
    }
}

PulseOutputSafety::PulseOutputSafety(std::chrono::milliseconds wait_limit)
    : EndpointOutputSafety(std::make_unique<PulseSinks>(wait_limit)) {}

const char* PulseOutputSafety::failure_message() const noexcept {
    return LINUX_FAILED;
}

}  // namespace audio_safety

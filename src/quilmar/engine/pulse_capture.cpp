#include "quilmar/engine/pulse_capture.hpp"

#include "quilmar/engine/capture_feed.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <stdexcept>
#include <thread>

namespace quilmar::pulse {
namespace {

constexpr const char* CLIENT_NAME = "Orvessa翻译";
// How long opening a stream may wait for the server (the run's microphone
// watchdog is longer).
constexpr std::chrono::seconds OPEN_WAIT{5};

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* step, int error) {
    throw AudioError(std::string("麦克风") + step + "失败：" + pa_strerror(error));
}

struct MainloopFree {
    void operator()(pa_mainloop* loop) const noexcept { pa_mainloop_free(loop); }
};
struct ContextClose {
    void operator()(pa_context* context) const noexcept {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct OperationRelease {
    void operator()(pa_operation* operation) const noexcept {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
};

// ---- the list: one connection on a private main loop, driven in bounded steps ----

class Lister {
public:
    explicit Lister(Clock::time_point deadline) : deadline_(deadline), loop_(pa_mainloop_new()) {
        if (!loop_) throw std::runtime_error("no main loop");
        context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), CLIENT_NAME));
        if (!context_) throw std::runtime_error("no context");
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw std::runtime_error("connect refused");
        run_until([this] {
            const pa_context_state_t state = pa_context_get_state(context_.get());
            if (!PA_CONTEXT_IS_GOOD(state)) throw std::runtime_error("connection failed");
            return state == PA_CONTEXT_READY;
        });
    }

    Sources sources() {
        struct Listing {
            Sources found;
            bool complete = false;
            bool failed = false;
        } listing;
        const auto on_server = [](pa_context*, const pa_server_info* info, void* userdata) {
            auto& into = *static_cast<Listing*>(userdata);
            if (info != nullptr && info->default_source_name != nullptr)
                into.found.default_source = info->default_source_name;
        };
        const auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto& into = *static_cast<Listing*>(userdata);
            if (eol < 0) {
                into.failed = true;
            } else if (eol > 0) {
                into.complete = true;
            } else if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
                // An output's monitor is no microphone: it would record the
                // computer's own sound.
                into.found.sources.push_back(
                    {info->name ? info->name : "", info->description ? info->description : (info->name ? info->name : "")});
            }
        };
        wait(pa_context_get_server_info(context_.get(), on_server, &listing));
        wait(pa_context_get_source_info_list(context_.get(), on_source, &listing));
        if (!listing.complete || listing.failed) throw std::runtime_error("source list incomplete");
        const bool known = std::any_of(listing.found.sources.begin(), listing.found.sources.end(),
                                       [&](const Source& source) { return source.name == listing.found.default_source; });
        if (!known) listing.found.default_source.clear();
        return std::move(listing.found);
    }

private:
    void wait(pa_operation* started) {
        const std::unique_ptr<pa_operation, OperationRelease> operation(started);
        if (!operation) throw std::runtime_error("request refused");
        run_until([&] { return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; });
    }

    template <class Done>
    void run_until(Done done) {
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) throw std::runtime_error("server did not answer in time");
            const int timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
            if (pa_mainloop_prepare(loop_.get(), timeout) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
                pa_mainloop_dispatch(loop_.get()) < 0)
                throw std::runtime_error("main loop failed");
        }
    }

    Clock::time_point deadline_;
    std::unique_ptr<pa_mainloop, MainloopFree> loop_;  // outlives the context on it
    std::unique_ptr<pa_context, ContextClose> context_;
};

// ---- capture: a record stream on a threaded main loop, feeding the ring ----

// The main loop's lock, held for a scope.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

class PulseStream final : public CaptureStream {
public:
    explicit PulseStream(const std::string& source) : loop_(pa_threaded_mainloop_new()) {
        if (loop_ == nullptr) fail("打开", PA_ERR_INTERNAL);
        try {
            open(source);
        } catch (...) {
            close();
            throw;
        }
    }
    ~PulseStream() override { close(); }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    void start() override {
        {
            LoopLock lock(loop_);
            if (pa_stream_get_state(stream_) != PA_STREAM_READY) fail("启动", PA_ERR_BADSTATE);
            pa_operation* operation = pa_stream_cork(stream_, 0, nullptr, nullptr);
            if (operation == nullptr) fail("启动", pa_context_errno(context_));
            pa_operation_unref(operation);
        }
        started_ = true;
    }

    ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
        return feed_->read(block, deadline);
    }

    void stop() override {
        if (!started_) return;
        started_ = false;
        LoopLock lock(loop_);
        if (stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    }

private:
    // What the source is: its sample format and channel map.
    struct Format {
        pa_sample_spec sample{};
        pa_channel_map map{};
        bool found = false;
        bool done = false;
    };

    void open(const std::string& source) {
        const auto deadline = Clock::now() + OPEN_WAIT;
        {
            LoopLock lock(loop_);
            context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), CLIENT_NAME);
            if (context_ == nullptr) fail("打开", PA_ERR_INTERNAL);
            pa_context_set_state_callback(context_, &PulseStream::signal, loop_);
            if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
                fail("打开", pa_context_errno(context_));
        }
        if (pa_threaded_mainloop_start(loop_) < 0) fail("打开", PA_ERR_INTERNAL);
        running_ = true;
        wait_until(deadline, [&] {
            const pa_context_state_t state = pa_context_get_state(context_);
            if (!PA_CONTEXT_IS_GOOD(state)) fail("打开", pa_context_errno(context_));
            return state == PA_CONTEXT_READY;
        });

        // The source as it is now: a source that went away opens nothing.
        Format format;
        {
            LoopLock lock(loop_);
            pa_operation* operation =
                pa_context_get_source_info_by_name(context_, source.c_str(), &PulseStream::on_source, &format);
            if (operation == nullptr) fail("打开", pa_context_errno(context_));
            pa_operation_unref(operation);
        }
        wait_until(deadline, [&] { return format.done; });
        if (!format.found) throw AudioError(DEVICE_MISSING);

        // The run's own format comes as 16-bit samples as it is; any other as
        // float frames for the conversion (CaptureFeed).
        const CaptureFormat capture{static_cast<int>(format.sample.rate), format.sample.channels};
        const bool as_is = capture == CaptureFormat{CAPTURE_RATE, 1};
        feed_.emplace(capture, OverflowFlag::lost_input);
        frame_bytes_ = static_cast<std::size_t>(format.sample.channels) * (as_is ? 2 : 4);
        const pa_sample_spec wanted{as_is ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, format.sample.rate,
                                  format.sample.channels};
        {
            LoopLock lock(loop_);
            stream_ = pa_stream_new(context_, "Orvessa翻译 microphone", &wanted, &format.map);
            if (stream_ == nullptr) fail("打开", pa_context_errno(context_));
            pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
            pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
            pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
            pa_buffer_attr attributes{};
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.fragsize = static_cast<std::uint32_t>(feed_->max_frames() * frame_bytes_);
            // Never moved to another source: the streamer chose this one.
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_START_CORKED);
            if (pa_stream_connect_record(stream_, source.c_str(), &attributes, flags) < 0)
                fail("打开", pa_context_errno(context_));
        }
        wait_until(deadline, [&] {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (!PA_STREAM_IS_GOOD(state)) {
                const int error = pa_context_errno(context_);
                if (error == PA_ERR_NOENTITY) throw AudioError(DEVICE_MISSING);
                fail("打开", error);
            }
            return state == PA_STREAM_READY;
        });
    }

    void close() noexcept {
        if (running_) pa_threaded_mainloop_stop(loop_);  // the callbacks end here
        running_ = false;
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // Polls `done` under the loop's lock until it holds or `deadline` passes.
    template <class Done>
    void wait_until(Clock::time_point deadline, Done done) {
        while (true) {
            {
                LoopLock lock(loop_);
                if (done()) return;
            }
            if (Clock::now() >= deadline) fail("打开", PA_ERR_TIMEOUT);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static void signal(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto& format = *static_cast<Format*>(userdata);
        if (eol != 0) {
            format.done = true;
        } else if (info != nullptr) {
            format.sample = info->sample_spec;
            format.map = info->channel_map;
            format.found = true;
        }
    }
    static void on_state(pa_stream* stream, void* self) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // Killed by the server (the source went away) or a broken connection.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            static_cast<PulseStream*>(self)->feed_->ended();
    }
    static void on_overflow(pa_stream*, void* self) { static_cast<PulseStream*>(self)->overflowed_ = true; }
    static void on_read(pa_stream* stream, std::size_t, void* self) {
        auto& me = *static_cast<PulseStream*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            // A hole (no data) is input the server did not have: lost.
            const bool hole = data == nullptr;
            std::size_t frames = bytes / me.frame_bytes_;
            const auto* at = static_cast<const char*>(data);
            while (frames > 0) {
                const std::size_t piece = std::min(frames, me.feed_->max_frames());
                me.feed_->arrived(hole ? nullptr : at, piece, hole || me.overflowed_, 0.0);
                me.overflowed_ = false;
                if (!hole) at += piece * me.frame_bytes_;
                frames -= piece;
            }
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool running_ = false;
    bool started_ = false;  // the worker's alone
    std::optional<CaptureFeed> feed_;
    std::size_t frame_bytes_ = 0;
    bool overflowed_ = false;  // the loop thread's alone
};

}  // namespace

std::optional<Sources> list_sources(std::chrono::milliseconds limit) {
    try {
        Lister lister(Clock::now() + limit);
        return lister.sources();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::unique_ptr<CaptureStream> open_source(const std::string& name) {
    return std::make_unique<PulseStream>(name);
}

}  // namespace quilmar::pulse

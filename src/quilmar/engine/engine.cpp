#include "quilmar/engine/engine.hpp"

#include "quilmar/engine/run_context.hpp"
#include "request_error/request_error.hpp"
#include "unicode_text/unicode_text.hpp"

#include <boost/json/value.hpp>

#include <cmath>

namespace quilmar {

Engine::Engine(obs_feed::Broadcast& hub, std::unique_ptr<audio_safety::OutputSafety> safety,
               std::shared_ptr<CaptureDevice> audio, gateway_client::Connector connector)
    : hub_(hub),
      audio_(audio ? std::move(audio) : portaudio_capture()),
      connector_(std::move(connector)),
      safety_(safety ? std::move(safety) : audio_safety::create_safety()) {}

Engine::~Engine() {
    std::unique_lock guard(contexts_mutex_);
    contexts_done_.wait(guard, [this] { return live_contexts_ == 0; });
}

void Engine::context_opened() {
    std::lock_guard guard(contexts_mutex_);
    ++live_contexts_;
}

void Engine::context_closed() {
    std::lock_guard guard(contexts_mutex_);
    --live_contexts_;
    contexts_done_.notify_all();
}

void Engine::publish(std::optional<std::string> new_state, std::optional<std::string> new_error,
                     std::optional<std::string> piece) {
    std::lock_guard guard(lock);
    publish_locked(std::move(new_state), std::move(new_error), std::move(piece));
}

void Engine::publish_locked(std::optional<std::string> new_state, std::optional<std::string> new_error,
                            std::optional<std::string> piece) {
    if (new_state) state = std::move(*new_state);
    if (new_error && error.empty()) error = std::move(*new_error);
    if (piece && !piece->empty()) {
        transcript += *piece;
        if (unicode_text::length(transcript) > MAX_TRANSCRIPT_CHARS) {
            transcript = unicode_text::last_chars(transcript, MAX_TRANSCRIPT_CHARS);
        }
    }
}

boost::json::object Engine::snapshot() {
    std::lock_guard guard(lock);
    const obs_feed::HubStatus hub = hub_.status();
    boost::json::value elapsed = nullptr;
    if (capture_started) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *capture_started).count();
        elapsed = std::round(seconds * 1000.0) / 1000.0;
    }
    boost::json::object snapshot;
    snapshot["state"] = state;
    snapshot["error"] = error;
    snapshot["transcript"] = transcript;
    snapshot["usage"] = usage ? boost::json::value(*usage) : boost::json::value(nullptr);
    snapshot["running"] = running_.load();
    snapshot["obs_listeners"] = hub.listeners;
    snapshot["obs_issue"] = hub.issue;
    snapshot["audio_bytes"] = audio_bytes;
    snapshot["broadcast_bytes"] = broadcast_bytes;
    snapshot["obs_playback"] = hub_.metric_status();
    snapshot["diagnostic"] = diagnostic ? *diagnostic : boost::json::value(nullptr);
    snapshot["input_audio_bytes"] = input_audio_bytes;
    snapshot["capture_elapsed"] = elapsed;
    return snapshot;
}

void Engine::start(const std::string& key, const std::string& workspace, long long inp, long long out,
                   const gateway_client::Phrases& phrases) {
    if (out != -1) throw RequestError("直播模式只允许输出到 OBS，已阻止电脑直接外放译音。");
    audio_safety::DeviceList devices;
    try {
        devices = safety_->check();
    } catch (const audio_safety::OutputSafetyError& unsafe) {
        throw RequestError(unsafe.what());
    }

    std::lock_guard guard(lock);
    if (running_) throw RequestError("翻译已在运行");
    if (hub_.status().listeners == 0) throw RequestError("OBS 英文译音未连接，请先连接后再开始翻译。");

    running_ = true;
    state = STATE_CONNECTING;
    error.clear();
    transcript.clear();
    usage.reset();
    audio_bytes = 0;
    broadcast_bytes = 0;
    input_audio_bytes = 0;
    capture_started.reset();
    diagnostic.reset();
    stop_flag = false;
    emergency_flag = false;
    output_devices = std::move(devices);
    run_workspace = workspace;
    run_input = inp;
    const std::uint64_t serial = ++run_serial_;

    const unsigned long long generation = hub_.prepare();

    try {
        auto context =
            std::make_shared<RunContext>(*this, serial, generation, key, workspace, inp, phrases, *output_devices);
        std::thread thread([this, context] { run(context); });
        worker = thread.get_id();
        thread.detach();
    } catch (...) {
        // Without a worker nothing would ever end this run.
        running_ = false;
        state = STATE_STOPPED;
        throw;
    }
}

boost::json::object Engine::run_info() {
    std::lock_guard guard(lock);
    boost::json::object info;
    info["running"] = running_.load();
    info["workspace_id"] = run_workspace;
    if (run_input) info["input_device"] = *run_input;
    else info["input_device"] = nullptr;
    return info;
}

void Engine::stop() {
    stop_flag = true;
    publish(STATE_STOPPING);
}

void Engine::emergency_stop(const std::string& reason) {
    emergency_flag = true;
    stop_flag = true;
    publish(STATE_EMERGENCY, reason);
    hub_.halt();
}

bool Engine::current(const RunContext& run) const {
    return run.serial == run_serial_.load();
}

}  // namespace quilmar

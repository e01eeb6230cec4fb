// The body of the worker thread: one translation run from the microphone
// through the gateway session to the OBS feed, its callbacks and its
// microphone watchdog.
#include "quilmar/engine/engine.hpp"
#include "quilmar/engine/run_context.hpp"

#include "platform/platform.hpp"

#include <boost/json/value.hpp>

#include <array>

namespace quilmar {
namespace {

constexpr const char* OBS_GONE_AT_CAPTURE = "OBS 英文译音未连接，已停止收音；请检查 OBS。";
constexpr const char* OBS_GONE_AT_PLAYBACK = "OBS 英文译音未连接，已暂停翻译；请检查 OBS。";
// Input lost: an overflow, or a microphone that stalled or went away.
constexpr const char* CAPTURE_OVERFLOW = "麦克风采集数据丢失，请检查设备及电脑负载。";
constexpr const char* UNFINISHED = "翻译未能正常结束，最后一段可能未完整输出。";
constexpr const char* CONNECTION_LOST = "翻译连接已断开，请检查网络和模型服务后重新开始。";
// A failure that carries no text of its own.
constexpr const char* RUN_FAILED = "翻译异常结束，请重新开始。";

std::string text_of(const boost::json::value& data) {
    if (data.is_string()) return std::string(data.get_string());
    return {};
}

}  // namespace

RunContext::RunContext(Engine& engine, std::uint64_t serial, unsigned long long hub_generation, std::string key,
                       std::string workspace, long long inp, gateway_client::Phrases phrases,
                       audio_safety::DeviceList output_devices)
    : engine(engine),
      serial(serial),
      hub_generation(hub_generation),
      workspace(std::move(workspace)),
      inp(inp),
      phrases(std::move(phrases)),
      output_devices(std::move(output_devices)),
      key_(std::move(key)) {
    engine.context_opened();
}

RunContext::~RunContext() {
    // Everything the run held ends before the engine may.
    std::shared_ptr<gateway_client::RemoteSession> held;
    {
        std::lock_guard guard(mutex_);
        held = std::move(session_);
    }
    held.reset();
    open_guard.reset();
    capture.reset();
    engine.context_closed();
}

std::string RunContext::redact(std::string text) const {
    const std::string key = token();
    if (key.empty()) return text;
    const std::string marker = REDACTED;
    for (std::size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + marker.size())) {
        text.replace(pos, key.size(), marker);
    }
    return text;
}

void Engine::fail(RunContext& run, const std::string& message) {
    // The run is ending: the session's "closed" must not pass for a lost connection.
    stop_flag = true;
    const auto session = run.session();
    const auto session_error = session ? session->error() : std::nullopt;
    run.failure = run.redact(session_error && !session_error->empty() ? *session_error : message);
    {
        // Recorded before the halt: a chunk that the halt turns back must not
        // put the OBS text in its place.
        std::lock_guard guard(lock);
        run.failing = true;
        publish_locked(std::nullopt, *run.failure, std::nullopt);
    }
    if (session) session->abort();
    hub_.halt(run.hub_generation);
}

void Engine::run(const std::shared_ptr<RunContext>& context) {
    RunContext& run = *context;
    std::weak_ptr<RunContext> weak = context;
    const auto arm_watchdog = [&] {
        run.open_guard = std::make_unique<OneShotTimer>(AUDIO_OPEN_TIMEOUT, [this, weak] {
            if (auto alive = weak.lock()) microphone_timeout(*alive);
        });
    };
    const auto cancel_watchdog = [&] {
        if (run.open_guard) run.open_guard->cancel();
    };

    // Held for the whole run: a hidden window must not let macOS throttle it.
    const platform::BusyActivity busy("Live translation");
    echo_.begin(run.serial);
    try {
        publish(STATE_OPENING_MIC);
        audio_->ensure_access();
        if (stop_flag) throw EndRun{};
        arm_watchdog();
        run.capture = audio_->open(run.inp);
        cancel_watchdog();
        if (stop_flag) throw EndRun{};

        publish(STATE_CONNECTING_CLOUD);
        auto session = std::make_shared<gateway_client::RemoteSession>(
            boost::json::value(run.token()), run.workspace,
            [this, weak](const std::string& pcm) {
                if (auto alive = weak.lock()) translated(*alive, pcm);
            },
            [this, weak](const std::string& kind, const boost::json::value& data) {
                if (auto alive = weak.lock()) event(*alive, kind, data);
            },
            run.phrases, connector_);
        run.set_session(session);
        try {
            session->start([this] { return stop_flag.load(); });
        } catch (const gateway_client::StartStopped&) {
            // A stop ended the wait for the gateway: the run ends just below.
        }
        if (stop_flag) {
            session->abort();
            throw EndRun{};
        }

        safety_->check(run.output_devices);
        publish(STATE_STARTING_MIC);
        arm_watchdog();
        run.capture->start();
        cancel_watchdog();
        if (stop_flag) {
            session->abort();
            throw EndRun{};
        }

        {
            std::lock_guard guard(lock);
            capture_started = std::chrono::steady_clock::now();
        }
        publish(STATE_TRANSLATING);

        std::array<char, BLOCK_BYTES> block{};
        std::chrono::seconds allowance = CAPTURE_FIRST_READ_DEADLINE;
        while (!stop_flag) {
            const ReadResult read = run.capture->read(block.data(), std::chrono::steady_clock::now() + allowance);
            allowance = CAPTURE_READ_DEADLINE;
            if (stop_flag) break;
            // A microphone that brings nothing in time, or went away, ends the
            // run here; the output check below needs no block to pass.
            if (read == ReadResult::silent || read == ReadResult::gone) throw AudioError(CAPTURE_OVERFLOW);
            const bool overflow = read == ReadResult::overflow;
            try {
                safety_->check(run.output_devices);
            } catch (const audio_safety::OutputSafetyError& unsafe) {
                emergency_stop(unsafe.what());
                break;
            }
            if (hub_.status().listeners == 0) {
                publish(std::nullopt, OBS_GONE_AT_CAPTURE);
                stop_flag = true;
                break;
            }
            if (overflow) throw AudioError(CAPTURE_OVERFLOW);
            if (echo_.captured(block.data(), block.size())) {
                std::lock_guard guard(lock);
                diagnostic = echo_.record();
                throw EchoHeard();
            }
            try {
                session->send_audio(std::string_view(block.data(), block.size()));
            } catch (const gateway_client::SessionError&) {
                // A send into the close that follows the gateway's own end
                // of the session: the receiver's "closed" has ended the run
                // as the gateway ended it.
                if (session->wait_gateway_finished()) break;
                throw;
            }
            std::lock_guard guard(lock);
            input_audio_bytes += block.size();
        }

        run.capture->stop();
        if (emergency_flag) {
            session->abort();
        } else {
            const bool finished = session->finish(FINAL_SENTENCE_WAIT);
            const auto session_error = session->error();
            if (!finished && (!session_error || session_error->empty())) publish(std::nullopt, UNFINISHED);
        }
    } catch (const EndRun&) {
        // An early end: straight to the clean-up.
    } catch (const std::exception& failure) {
        fail(run, failure.what());
    } catch (...) {
        fail(run, RUN_FAILED);
    }

    // The clean-up ends every run.
    echo_.end();
    cancel_watchdog();
    if (run.capture) {
        try {
            run.capture->stop();
        } catch (...) {
            // Closing below happens all the same.
        }
        run.capture.reset();  // closes the stream
    }
    {
        std::lock_guard guard(lock);
        running_ = false;
        state = STATE_STOPPED;
        if (run.failure && error.empty()) error = *run.failure;
    }
    run.clear_token();
}

void Engine::event(RunContext& run, const std::string& kind, const boost::json::value& data) {
    if (kind == "error") {
        const std::string text = run.redact(text_of(data));
        std::lock_guard guard(lock);
        if (!current(run)) return;
        publish_locked(std::nullopt, text, std::nullopt);
        stop_flag = true;
    } else if (kind == "transcript") {
        std::lock_guard guard(lock);
        if (!current(run)) return;
        publish_locked(std::nullopt, std::nullopt, text_of(data));
    } else if (kind == "usage") {
        std::lock_guard guard(lock);
        if (!current(run)) return;
        usage = data.is_object() ? data.get_object() : boost::json::object{{"available", false}};
    } else if (kind == "diagnostic") {
        std::lock_guard guard(lock);
        if (!current(run)) return;
        diagnostic = data;
    } else if (kind == "closed") {
        std::lock_guard guard(lock);
        if (!current(run) || stop_flag) return;
        publish_locked(std::nullopt, CONNECTION_LOST, std::nullopt);
        stop_flag = true;
    }
}

void Engine::translated(RunContext& run, const std::string& pcm) {
    if (!current(run) || emergency_flag) return;
    // The hub refuses the chunk once a newer start has prepared it, however
    // late this call reaches it.
    const bool delivered = hub_.send(std::string_view(pcm), run.hub_generation);
    if (delivered) echo_.english(run.serial, pcm);
    if (emergency_flag) return;
    const obs_feed::HubStatus hub = hub_.status();
    std::lock_guard guard(lock);
    if (!current(run)) return;
    if ((!delivered || hub.listeners == 0) && !run.failing) {
        publish_locked(std::nullopt, hub.issue.empty() ? std::string(OBS_GONE_AT_PLAYBACK) : hub.issue, std::nullopt);
        stop_flag = true;
    }
    audio_bytes += pcm.size();
    if (hub.listeners > 0) broadcast_bytes += pcm.size();
}

void Engine::microphone_timeout(RunContext& run) {
    // The emergency stop of `emergency_stop`, for this run only: tested and
    // done in one hold of the lock, the halt bound to this run's generation.
    {
        std::lock_guard guard(lock);
        if (!current(run)) return;
        emergency_flag = true;
        stop_flag = true;
        publish_locked(STATE_EMERGENCY, MIC_TIMEOUT, std::nullopt);
    }
    hub_.halt(run.hub_generation);
    {
        std::lock_guard guard(lock);
        if (!current(run)) return;
        publish_locked(STATE_MIC_UNRESPONSIVE, std::nullopt, std::nullopt);
    }
    if (auto session = run.session()) session->abort();
}

}  // namespace quilmar

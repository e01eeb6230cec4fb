// The engine owns translation: the status the control page shows, the start
// preconditions, the stop controls, and at most one worker thread that
// carries one translation run from the microphone through the gateway to
// every OBS page. Stop and emergency stop only ask the worker to end.
//
// Locks: the engine's `lock` comes before the hub's lock; no code holds it
// while it calls the guard, the gateway session, the audio layer or the
// hub's `send` and `halt`. The stop and emergency flags are read and set
// without a lock.
#pragma once

#include "audio_safety/output_safety.hpp"
#include "gateway_client/connection.hpp"
#include "gateway_client/remote_session.hpp"
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/capture.hpp"
#include "quilmar/engine/echo_detector.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quilmar {

inline constexpr std::chrono::seconds AUDIO_OPEN_TIMEOUT{8};
inline constexpr double FINAL_SENTENCE_WAIT = 10.0;
inline constexpr std::size_t MAX_TRANSCRIPT_CHARS = 10000;
inline constexpr const char* REDACTED = "[已隐藏]";

inline constexpr const char* STATE_STOPPED = "已停止";
inline constexpr const char* STATE_CONNECTING = "正在连接阿里云……";
inline constexpr const char* STATE_OPENING_MIC = "正在打开麦克风……";
inline constexpr const char* STATE_CONNECTING_CLOUD = "正在连接云端翻译……";
inline constexpr const char* STATE_STARTING_MIC = "正在启动麦克风……";
inline constexpr const char* STATE_TRANSLATING = "翻译中，请对着麦克风说中文";
inline constexpr const char* STATE_STOPPING = "正在停止并等待尾句……";
inline constexpr const char* STATE_EMERGENCY = "正在紧急停止……";
inline constexpr const char* STATE_MIC_UNRESPONSIVE = "麦克风未响应，请退出软件后重试";

inline constexpr const char* EMERGENCY_REASON =
    "已紧急停止：本机收音和 OBS 待播英文已清空；Facebook 缓存可能仍有尾音。";
inline constexpr const char* WINDOW_CLOSED_REASON = "应用已关闭，翻译已紧急停止。";
inline constexpr const char* MIC_TIMEOUT = "麦克风启动超时。请退出软件，恢复电脑音频服务后重试。";

// What a worker's run shares with its watchdog and its session's callbacks.
struct RunContext;

class Engine {
public:
    // Without a guard, the platform's guard from create_safety(); without a
    // capture device, PortAudio. `connector` substitutes the gateway transport.
    explicit Engine(obs_feed::Broadcast& hub, std::unique_ptr<audio_safety::OutputSafety> safety = nullptr,
                    std::shared_ptr<CaptureDevice> audio = nullptr, gateway_client::Connector connector = {});
    // Waits until no run context is left, so that no worker, watchdog or
    // session callback can still reach a destroyed engine. The process-wide
    // engine is never destroyed; tests and benchmarks destroy theirs.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Every argument is optional; the first error of a run wins; transcript
    // pieces are appended and the whole cut to its last 10000 characters.
    void publish(std::optional<std::string> state, std::optional<std::string> error = std::nullopt,
                 std::optional<std::string> transcript = std::nullopt);
    // The 13-member status snapshot.
    boost::json::object snapshot();
    // What the current or last run was started with, for every page to show
    // the same run: {"running", "workspace_id", "input_device"} (null before
    // any run). Never the gateway token.
    boost::json::object run_info();
    // Throws RequestError with the refusal's message.
    void start(const std::string& key, const std::string& workspace, long long inp, long long out,
               const gateway_client::Phrases& phrases);
    void stop();
    void emergency_stop(const std::string& reason = EMERGENCY_REASON);

    // Read without the lock.
    bool running() const { return running_.load(); }
    audio_safety::OutputSafety& safety() { return *safety_; }
    // What the echo detector of the current (or last) run measured last.
    boost::json::object echo_status() const { return EchoDetector::to_json(echo_.reading()); }

private:
    friend struct RunContext;

    void run(const std::shared_ptr<RunContext>& run);
    void event(RunContext& run, const std::string& kind, const boost::json::value& data);
    void translated(RunContext& run, const std::string& pcm);
    void microphone_timeout(RunContext& run);
    // The failure path: the failure text, the session aborted, the hub halted.
    void fail(RunContext& run, const std::string& message);
    // True while `run` is the engine's current run; late callbacks of an
    // ended run act on nothing. Callbacks test it under `lock`, in the same
    // hold as their change, so a newer start cannot slip in between.
    bool current(const RunContext& run) const;
    // `publish`'s steps 2 to 4; `lock` is held by the caller.
    void publish_locked(std::optional<std::string> state, std::optional<std::string> error,
                        std::optional<std::string> transcript);

    // Run contexts still alive; the destructor waits for none.
    void context_opened();
    void context_closed();

    obs_feed::Broadcast& hub_;
    std::shared_ptr<CaptureDevice> audio_;
    gateway_client::Connector connector_;

    // Fields, in the order the constructor sets them.
    mutable std::mutex lock;
    std::thread::id worker;
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> emergency_flag{false};
    std::unique_ptr<audio_safety::OutputSafety> safety_;
    std::optional<audio_safety::DeviceList> output_devices;
    std::string state = STATE_STOPPED;
    std::string error;
    std::string transcript;
    std::optional<boost::json::object> usage;
    std::uint64_t audio_bytes = 0;
    std::uint64_t broadcast_bytes = 0;
    std::atomic<bool> running_{false};
    std::optional<boost::json::value> diagnostic;
    std::uint64_t input_audio_bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> capture_started;
    // What the last accepted start named: shown beside the status (run_info).
    std::string run_workspace;
    std::optional<long long> run_input;

    std::atomic<std::uint64_t> run_serial_{0};
    // Listens for the run's English in its microphone; allocated once.
    EchoDetector echo_;

    std::mutex contexts_mutex_;
    std::condition_variable contexts_done_;
    int live_contexts_ = 0;
};

}  // namespace quilmar

#include "quilmar/server/process.hpp"

#include "audio_safety/output_safety.hpp"
#include "gateway_client/cloud_check.hpp"
#include "local_identity/local_identity.hpp"
#include "obs_link/link_routes.hpp"
#include "quilmar/broadcast/obs_routes.hpp"
#include "quilmar/engine/bounded_capture.hpp"
#include "quilmar/engine/engine_routes.hpp"
#include "quilmar/engine/pulse_capture.hpp"
#include "quilmar/server/page_routes.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quilmar {
namespace {

// The audio library failed to start: start-up ends here, as when it fails
// before anything else, with the message on standard error (and wherever the
// entry's notice shows it).
void end_start_up(const std::string& message, const StartUpNotice& notice) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    if (notice) notice(message);
    std::_Exit(2);
}

// PortAudio's microphone, opened only once the audio library is ready, by
// the id the device list gave it. The stream holds PortAudio in use until it
// is closed, so that the list is not read anew under it.
class ReadyCapture final : public CaptureDevice {
public:
    explicit ReadyCapture(AudioLibrary& audio) : audio_(audio), device_(portaudio_capture()) {}
    void ensure_access() override { device_->ensure_access(); }
    std::unique_ptr<CaptureStream> open(long long device_id) override {
        AudioLibrary::Use use = audio_.use();
        if (const auto source = audio_.source_of(device_id)) return pulse::open_source(*source);
        const auto index = audio_.index_of(device_id);
        // A device that went away: the device text, never another device.
        if (!index) throw AudioError(DEVICE_MISSING);
        return std::make_unique<HeldStream>(device_->open(*index), std::move(use));
    }

private:
    class HeldStream final : public CaptureStream {
    public:
        HeldStream(std::unique_ptr<CaptureStream> stream, AudioLibrary::Use use)
            : use_(std::move(use)), stream_(std::move(stream)) {}
        void start() override { stream_->start(); }
        ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
            return stream_->read(block, deadline);
        }
        void stop() override { stream_->stop(); }

    private:
        AudioLibrary::Use use_;  // ends after the stream has closed
        std::unique_ptr<CaptureStream> stream_;
    };

    AudioLibrary& audio_;
    std::shared_ptr<CaptureDevice> device_;
};

}  // namespace

Process::Process(StartUpNotice notice)
    : audio([notice = std::move(notice)](const std::string& message) { end_start_up(message, notice); }),
      TOKEN(local_identity::resolve_token()),
      broadcast(),
      microphone(bounded_capture(std::make_shared<ReadyCapture>(audio))),
      run_level(std::make_shared<LevelMeter>()),
      engine(broadcast, nullptr, metered_capture(microphone, run_level)),
      obs(),
      obs_watch(obs, obs_link::WatchOptions{}) {}

void start_obs_link(Process& process, unsigned short port) {
    obs_link::WatchOptions options;
    options.pages = {port, process.TOKEN};
    options.run = [&engine = process.engine] {
        const auto snapshot = engine.snapshot();
        obs_link::RunView view;
        if (const auto* running = snapshot.if_contains("running"); running && running->is_bool())
            view.running = running->as_bool();
        if (const auto* bytes = snapshot.if_contains("broadcast_bytes"); bytes && bytes->is_number())
            view.broadcast_bytes = bytes->to_number<std::uint64_t>();
        if (const auto* text = snapshot.if_contains("transcript"); text && text->is_string())
            view.transcript = std::string(text->as_string());
        return view;
    };
    process.obs_watch.start(std::move(options));
    process.obs.start();
}

Process& start_up(StartUpNotice notice) {
    // Never destroyed, on purpose: threads that outlive the main flow (the
    // feed connections, the translation worker) may still use it while any
    // exit() path runs the static destructors. Only the reference is static.
    static Process& process = [&]() -> Process& {
        Process& made = *std::make_unique<Process>(std::move(notice)).release();
        // An exit while PortAudio still probes would end the process inside
        // the host APIs' set-up, where JACK's client library holds a lock in
        // a database that every process of the user shares: left
        // held, it makes every later PortAudio start on the machine wait for
        // ever. Exits wait for the probing first (seconds at most): those
        // through exit() here, the entries' own (std::_Exit) where they end.
        std::atexit([] { start_up().audio.settle(); });
        return made;
    }();
    return process;
}

server::Site make_site(Process& process) {
    using server::json_reply;
    using Body = const boost::json::object&;
    Engine& engine = process.engine;
    obs_feed::Broadcast& hub = process.broadcast;

    server::Site site;
    site.token = process.TOKEN;
    site.page_dir = server::find_page_dir();
    server::Routes& r = site.routes;
    r.pcm = [&hub](boost::asio::ip::tcp::socket& socket) { obs_feed::pcm_feed(hub, socket); };
    r.status = [&engine] { return json_reply(200, status_route(engine)); };
    r.audio_safety = [&engine] { return json_reply(200, audio_safety::audio_safety_route(engine.safety())); };
    // Read anew while no run is active, so that a microphone plugged in
    // since shows; during a run, as it was read last.
    r.devices = [&audio = process.audio, &engine] {
        try {
            return server::devices_reply(audio.devices(!engine.running()));
        } catch (const std::exception&) {
            return server::devices_failed_reply();
        }
    };
    r.obs_metrics = [&hub](Body body) { return json_reply(200, obs_feed::obs_metrics(hub, body)); };
    r.obs_playout = [&hub](Body body) { return json_reply(200, obs_feed::obs_playout(hub, body)); };
    r.obs_playout_report = [&hub] { return json_reply(200, hub.playout_status()); };
    r.run = [&engine] { return json_reply(200, engine.run_info()); };
    r.output_names = [&engine] { return json_reply(200, audio_safety::output_names_route(engine.safety())); };
    r.echo_guard = [&engine] { return json_reply(200, engine.echo_status()); };
    r.obs_error = [&hub](Body body) { return json_reply(200, obs_feed::obs_error(hub, body)); };
    r.stop = [&engine](Body) { return json_reply(200, stop_route(engine)); };
    r.emergency_stop = [&engine](Body) { return json_reply(200, emergency_stop_route(engine)); };
    r.usage = [](Body body) { return json_reply(200, gateway_client::usage_route(body)); };
    r.check_cloud = [](Body body) { return json_reply(200, gateway_client::check_cloud_route(body)); };
    r.start = [&engine](Body body) { return json_reply(200, start_route(engine, body)); };
    r.microphone_level = [&process](Body body) {
        try {
            return json_reply(200, microphone_level_route(process.engine, *process.microphone, *process.run_level,
                                                          process.look_level, body));
        } catch (const AudioError& failure) {
            return server::error_reply(500, failure.what());
        }
    };
    obs_link::ObsLink& obs = process.obs;
    obs_link::ObsWatch& watch = process.obs_watch;
    r.obs_link = [&obs, &watch] { return json_reply(200, obs_link::link_report(obs, watch)); };
    r.obs_link_settings = [&obs, &watch](Body body) {
        return json_reply(200, obs_link::link_settings_route(obs, watch, body));
    };
    r.obs_setup = [&watch](Body body) { return json_reply(200, obs_link::setup_route(watch, body)); };
    r.obs_fix = [&watch](Body body) { return json_reply(200, obs_link::fix_route(watch, body)); };
    return site;
}

}  // namespace quilmar

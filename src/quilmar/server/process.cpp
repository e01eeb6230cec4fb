#include "quilmar/server/process.hpp"

#include "audio_safety/output_safety.hpp"
#include "gateway_client/cloud_check.hpp"
#include "local_identity/local_identity.hpp"
#include "quilmar/broadcast/obs_routes.hpp"
#include "quilmar/engine/engine_routes.hpp"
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

// PortAudio's microphone, opened only once the audio library is ready.
class ReadyCapture final : public CaptureDevice {
public:
    explicit ReadyCapture(const AudioLibrary& audio) : audio_(audio), device_(portaudio_capture()) {}
    std::unique_ptr<CaptureStream> open(long long device_index) override {
        audio_.ready();
        return device_->open(device_index);
    }

private:
    const AudioLibrary& audio_;
    std::shared_ptr<CaptureDevice> device_;
};

}  // namespace

Process::Process(StartUpNotice notice)
    : audio([notice = std::move(notice)](const std::string& message) { end_start_up(message, notice); }),
      TOKEN(local_identity::resolve_token()),
      broadcast(),
      engine(broadcast, nullptr, std::make_shared<ReadyCapture>(audio)) {}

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
    r.devices = [&audio = process.audio] {
        audio.ready();
        return server::devices_reply();
    };
    r.obs_metrics = [&hub](Body body) { return json_reply(200, obs_feed::obs_metrics(hub, body)); };
    r.obs_playout = [&hub](Body body) { return json_reply(200, obs_feed::obs_playout(hub, body)); };
    r.obs_playout_report = [&hub] { return json_reply(200, hub.playout_status()); };
    r.echo_guard = [&engine] { return json_reply(200, engine.echo_status()); };
    r.obs_error = [&hub](Body body) { return json_reply(200, obs_feed::obs_error(hub, body)); };
    r.stop = [&engine](Body) { return json_reply(200, stop_route(engine)); };
    r.emergency_stop = [&engine](Body) { return json_reply(200, emergency_stop_route(engine)); };
    r.usage = [](Body body) { return json_reply(200, gateway_client::usage_route(body)); };
    r.check_cloud = [](Body body) { return json_reply(200, gateway_client::check_cloud_route(body)); };
    r.start = [&engine](Body body) { return json_reply(200, start_route(engine, body)); };
    return site;
}

}  // namespace quilmar

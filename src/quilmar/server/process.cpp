#include "quilmar/server/process.hpp"

#include "audio_safety/output_safety.hpp"
#include "gateway_client/cloud_check.hpp"
#include "local_identity/local_identity.hpp"
#include "quilmar/broadcast/obs_routes.hpp"
#include "quilmar/engine/engine_routes.hpp"
#include "quilmar/server/page_routes.hpp"

#include <memory>

namespace quilmar {

Process::Process() : TOKEN(local_identity::resolve_token()), broadcast(), engine(broadcast) {}

Process& start_up() {
    // Never destroyed: threads that outlive the main flow may still use it,
    // and the entries end the process without running static destructors.
    static const std::unique_ptr<Process> process = std::make_unique<Process>();
    return *process;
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
    r.devices = [] { return server::devices_reply(); };
    r.obs_metrics = [&hub](Body body) { return json_reply(200, obs_feed::obs_metrics(hub, body)); };
    r.obs_error = [&hub](Body body) { return json_reply(200, obs_feed::obs_error(hub, body)); };
    r.stop = [&engine](Body) { return json_reply(200, stop_route(engine)); };
    r.emergency_stop = [&engine](Body) { return json_reply(200, emergency_stop_route(engine)); };
    r.usage = [](Body body) { return json_reply(200, gateway_client::usage_route(body)); };
    r.check_cloud = [](Body body) { return json_reply(200, gateway_client::check_cloud_route(body)); };
    r.start = [&engine](Body body) { return json_reply(200, start_route(engine, body)); };
    return site;
}

}  // namespace quilmar

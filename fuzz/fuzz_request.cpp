// A raw request (head and body as a client sends them) through the server's
// gate and router, the same steps a connection runs, without a socket. The
// POST routes answer with the body they were given, the start route runs the
// engine's real validation, and every reply must be a well-formed response.
#include "audio_safety/output_safety.hpp"
#include "json_text/json_text.hpp"
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine_routes.hpp"
#include "quilmar/server/local_server.hpp"
#include "safe_outputs.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

using namespace quilmar::server;

constexpr unsigned short PORT = 8774;
constexpr const char* TOKEN = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

Reply echo(const boost::json::object& body) {
    return json_reply(200, body);
}

struct Server {
    quilmar::obs_feed::Broadcast hub;
    quilmar::Engine engine{hub, std::make_unique<fuzz_support::SafeOutputs>()};
    Site site;
    Handler handler;

    Server() : site(make_site()), handler(site, PORT) {}

    Site make_site() {
        Site s;
        s.token = TOKEN;
        s.page_dir = ORVESSA_PAGE_SOURCE_DIR;
        Routes& r = s.routes;
        r.status = [this] { return json_reply(200, quilmar::status_route(engine)); };
        r.audio_safety = [] { return json_reply(200, boost::json::object{{"safe", true}}); };
        r.obs_metrics = echo;
        r.obs_error = echo;
        r.usage = echo;
        r.check_cloud = echo;
        r.stop = [this](const boost::json::object&) { return json_reply(200, quilmar::stop_route(engine)); };
        r.emergency_stop = [this](const boost::json::object&) {
            return json_reply(200, quilmar::emergency_stop_route(engine));
        };
        r.start = [this](const boost::json::object& body) {
            return json_reply(200, quilmar::start_route(engine, body));
        };
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Server* server = new Server();  // lives for the whole process
    const std::string reply = server->handler.respond(std::string_view(reinterpret_cast<const char*>(data), size));
    // Either no reply at all (the client went away mid-body) or a whole
    // HTTP/1.0 response head.
    if (!reply.empty() && (reply.rfind("HTTP/1.0 ", 0) != 0 || reply.find("\r\n\r\n") == std::string::npos))
        std::abort();
    return 0;
}

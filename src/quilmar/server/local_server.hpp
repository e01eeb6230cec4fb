// LocalServer: the 127.0.0.1 HTTP server of the control page, the control API
// and the OBS feed. Every connection at once on a detached thread of its own
// (threads take turns accepting and are reused, see ConnectionThreads), one
// request per connection, HTTP/1.0 replies, no access log. Handler: the gate (Host,
// local access token, Origin, content type, body size) and the router.
#pragma once

#include "quilmar/server/connection_threads.hpp"
#include "quilmar/server/reply.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quilmar::server {

inline constexpr std::size_t MAX_BODY = 32768;

using GetRoute = std::function<Reply()>;
// Takes the request body, a JSON object. Throws RequestError for a 400.
using PostRoute = std::function<Reply(const boost::json::object& body)>;
// Owns the connection after the gate: writes the whole response itself.
using StreamRoute = std::function<void(boost::asio::ip::tcp::socket& socket)>;

// The routes behind the gate. A route left empty answers 404 "不存在".
struct Routes {
    StreamRoute pcm;
    GetRoute status;
    GetRoute audio_safety;
    GetRoute devices;
    GetRoute obs_playout_report;  // what the OBS page last said of its player
    GetRoute run;                 // the running run's microphone and workspace
    GetRoute output_names;        // the watched outputs by name
    GetRoute echo_guard;          // what the echo detector measured last
    PostRoute obs_metrics;
    PostRoute obs_playout;
    PostRoute obs_error;
    PostRoute stop;
    PostRoute emergency_stop;
    PostRoute usage;
    PostRoute check_cloud;
    PostRoute start;
    PostRoute microphone_level;  // the chosen microphone's level (a look, or the run's)
    // The link to OBS's WebSocket server.
    GetRoute obs_link;
    PostRoute obs_link_settings;
    PostRoute obs_setup;
    PostRoute obs_fix;
};

// What every connection of one server shares; fixed before serving starts.
struct Site {
    std::string token;                // the local access token in force
    std::filesystem::path page_dir;   // where the page files lie
    Routes routes;
};

// Handles one connection: one request, one response, then close.
class Handler {
public:
    Handler(const Site& site, unsigned short bound_port);
    void handle(boost::asio::ip::tcp::socket socket) const;
    // The same steps on a request held in memory (head and body as a client
    // sends them, then the end of the stream): returns the bytes the server
    // would write. The OBS feed route is not taken here.
    std::string respond(std::string_view request) const;

    bool allowed_host(std::string_view host) const;
    bool allowed_origin(std::string_view origin) const;
    bool auth(std::string_view token_header) const;

private:
    const Site& site_;
    std::string host_;    // "127.0.0.1:" + port
    std::string origin_;  // "http://127.0.0.1:" + port
};

class LocalServer {
public:
    // Binds and listens at once; an occupied port throws boost::system::system_error.
    // `start_thread` makes the connection threads (tests replace it).
    LocalServer(const std::string& address, unsigned short port, Site site,
                ThreadStarter start_thread = start_detached_thread);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    unsigned short port() const { return port_; }

    // Accepts connections until shutdown() is called; each runs on a thread of its
    // own. A connection that no thread can be made for is closed with a
    // diagnostic line on standard error, and the loop goes on.
    void serve_forever();
    // Asks the accept loop to stop and waits until it, and every thread
    // waiting in accept, has ended.
    void shutdown();
    // Closes the listening socket.
    void close();

private:
    struct State;
    std::shared_ptr<State> state_;
    unsigned short port_ = 0;
};

}  // namespace quilmar::server

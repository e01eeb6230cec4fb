#include "start_local/desktop_modes.hpp"

#include "network_self_test/network_self_test.hpp"

#include <boost/system/system_error.hpp>


namespace start_local {

std::unique_ptr<quilmar::server::LocalServer> open_server(quilmar::Process& process, unsigned short port) {
    try {
        auto server = std::make_unique<quilmar::server::LocalServer>("127.0.0.1", port, quilmar::make_site(process));
        quilmar::start_obs_link(process, server->port());
        return server;
    } catch (const boost::system::system_error&) {
        return nullptr;
    }
}

bool run_self_test(const std::string& config_path, std::mutex& result_gate) {
    return network_self_test::run(config_path, &result_gate);
}

void quit_action(quilmar::Process& process, quilmar::server::LocalServer& server) {
    if (process.engine.running()) process.engine.emergency_stop(quilmar::WINDOW_CLOSED_REASON);
    server.shutdown();
    server.close();
}

}  // namespace start_local

#include "start_local/desktop_modes.hpp"

#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace start_local {

std::unique_ptr<quilmar::server::LocalServer> open_server(quilmar::Process& process, unsigned short port) {
    try {
        return std::make_unique<quilmar::server::LocalServer>("127.0.0.1", port, quilmar::make_site(process));
    } catch (const boost::system::system_error&) {
        return nullptr;
    }
}

bool run_self_test(const std::string&) {
    throw std::runtime_error("the network self-test is not available in this build");
}

void quit_action(quilmar::Process&, quilmar::server::LocalServer& server) {
    server.shutdown();
    server.close();
}

}  // namespace start_local

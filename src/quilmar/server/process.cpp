#include "quilmar/server/process.hpp"

#include "local_identity/local_identity.hpp"
#include "quilmar/server/page_routes.hpp"

#include <memory>

namespace quilmar {

Process::Process() : TOKEN(local_identity::resolve_token()) {}

Process& start_up() {
    // Never destroyed: threads that outlive the main flow may still use it,
    // and the entries end the process without running static destructors.
    static const std::unique_ptr<Process> process = std::make_unique<Process>();
    return *process;
}

server::Site make_site(Process& process) {
    server::Site site;
    site.token = process.TOKEN;
    site.page_dir = server::find_page_dir();
    site.routes.devices = [] { return server::devices_reply(); };
    return site;
}

}  // namespace quilmar

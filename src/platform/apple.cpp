// The platform room: what macOS does differently from Linux. Never compiled
// or run so far: kept short on purpose.
#include "platform/platform.hpp"

#include "platform/family.hpp"

#include <mach-o/dyld.h>
#include <pthread.h>
#include <sys/socket.h>
#include <stdlib.h>  // arc4random_buf

#include <cstdint>
#include <vector>

namespace platform {

namespace family {
const char* browser_opener() {
    return "open";
}
}  // namespace family

// macOS names only the calling thread, up to 63 bytes.
void name_this_thread(const std::string& name) {
    pthread_setname_np(name.substr(0, 63).c_str());
}

std::string this_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

void secure_random(unsigned char* data, std::size_t size) {
    ::arc4random_buf(data, size);
}

// No deferred accept here: connections are handed over as they come.
void accept_when_data_arrives(SocketHandle) {}

std::optional<std::size_t> unacknowledged_send_bytes(SocketHandle socket) {
    int queued = 0;
    socklen_t size = sizeof queued;
    if (::getsockopt(socket, SOL_SOCKET, SO_NWRITE, &queued, &size) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

std::filesystem::path executable_dir() {
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    std::error_code ec;
    const auto self = std::filesystem::weakly_canonical(std::filesystem::path(buffer.data()), ec);
    return ec ? std::filesystem::path{} : self.parent_path();
}

}  // namespace platform

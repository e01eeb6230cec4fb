// The platform room: what Linux does differently from macOS.
#include "platform/platform.hpp"

#include "platform/family.hpp"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/random.h>

#include <cerrno>

namespace platform {

namespace family {
const char* browser_opener() {
    return "xdg-open";
}
}  // namespace family

void name_this_thread(const std::string& name) {
    if (pthread_setname_np(pthread_self(), name.c_str()) == ERANGE) {
        // Linux keeps at most 15 bytes of a thread name.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    }
}

std::string this_thread_name() {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

void secure_random(unsigned char* data, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::getrandom(data + filled, size - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

void accept_when_data_arrives(SocketHandle listening) {
    // Seconds to hold back a connection that has sent nothing; then it is
    // handed over anyway. Without it, connections are handed over at once.
    const int seconds = 2;
    ::setsockopt(listening, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

std::optional<std::size_t> unacknowledged_send_bytes(SocketHandle socket) {
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

MicrophoneAccess microphone_access(std::chrono::seconds) {
    return MicrophoneAccess::granted;
}

BusyActivity::BusyActivity(const char*) {}
BusyActivity::~BusyActivity() = default;

std::filesystem::path executable_dir() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : self.parent_path();
}

}  // namespace platform

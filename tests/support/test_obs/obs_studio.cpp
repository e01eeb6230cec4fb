#include "test_obs/obs_studio.hpp"

#include "obs_link/link.hpp"
#include "time_scale.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace test_obs {
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

namespace {

bool listening(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

unsigned free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool ObsStudio::available() {
    return ::access("/usr/bin/obs", X_OK) == 0 && ::access("/usr/bin/Xvfb", X_OK) == 0;
}

ObsStudio::ObsStudio(ObsOptions options) : options_(std::move(options)), home_(std::make_unique<test_support::TempDir>()) {
    port_ = free_port();
    const std::filesystem::path folder = config_home() + "/obs-studio";
    std::filesystem::create_directories(folder);
    std::ofstream ini(folder / "global.ini");
    ini << "[General]\nFirstRun=true\nLastVersion=486539266\n\n"
        << "[BasicWindow]\nPreviewEnabled=false\n\n"
        << "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" << port_
        << "\nAlertsEnabled=false\nAuthRequired=" << (options_.auth_required ? "true" : "false")
        << "\nServerPassword=" << options_.password << "\n";

    // An X server of its own; a display whose lock is taken is tried no more.
    for (int number = 400 + ::getpid() % 300, tries = 0; tries < 40; ++number, ++tries) {
        if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
        const std::string display = ":" + std::to_string(number);
        auto xvfb = std::make_unique<test_support::ChildProcess>(
            "/usr/bin/Xvfb", Env{},
            std::vector<std::string>{display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(10s);
        while (!std::filesystem::exists(socket) && xvfb->running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (xvfb->running() && std::filesystem::exists(socket)) {
            display_ = display;
            xvfb_ = std::move(xvfb);
            break;
        }
    }
    if (!xvfb_) throw std::runtime_error("no X display for OBS");
}

ObsStudio::~ObsStudio() {
    try {
        stop();
    } catch (...) {
    }
    if (xvfb_) {
        xvfb_->signal(SIGTERM);
        xvfb_->wait(3s);
    }
}

void ObsStudio::start() {
    if (obs_ && obs_->running()) return;
    Env env{{"DISPLAY", display_},
            {"HOME", home_->path()},
            {"XDG_CONFIG_HOME", config_home()},
            {"XDG_CACHE_HOME", home_->path() + "/cache"},
            {"http_proxy", "http://127.0.0.1:9"},
            {"https_proxy", "http://127.0.0.1:9"},
            {"HTTP_PROXY", "http://127.0.0.1:9"},
            {"HTTPS_PROXY", "http://127.0.0.1:9"},
            {"no_proxy", std::nullopt},
            {"NO_PROXY", std::nullopt},
            {"QT_QPA_PLATFORM", "xcb"}};
    for (const auto& [name, value] : options_.pulse_environment) env[name] = value;
    obs_ = std::make_unique<test_support::ChildProcess>("/usr/bin/obs", env,
                                                        std::vector<std::string>{"--multi", "--minimize-to-tray"});
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(30s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!obs_->running()) throw std::runtime_error("OBS ended at start: " + obs_->err());
        if (listening(port_)) return;
        std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("OBS did not open its WebSocket server: " + obs_->err());
}

void ObsStudio::stop() {
    if (!obs_ || !obs_->running()) return;
    {
        // A recording or stream left running would keep OBS asking at exit.
        obs_link::LinkOptions options;
        const obs_link::ServerSettings settings{true, port_, options_.auth_required, options_.password};
        options.read_settings = [settings] { return std::optional(settings); };
        options.first_retry = 100ms;
        obs_link::ObsLink link(options);
        link.start();
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(5s);
        while (!link.connected() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        for (const char* request : {"StopRecord", "StopStream"}) {
            try {
                link.request(request);
            } catch (const std::exception&) {
                // Not recording or streaming.
            }
        }
        link.stop();
    }
    obs_->signal(SIGTERM);
    if (!obs_->wait(test_support::scaled(10s))) {
        obs_->signal(SIGKILL);
        obs_->wait(5s);
    }
}

bool ObsStudio::running() {
    return obs_ && obs_->running();
}

std::string ObsStudio::log() const {
    return obs_ ? obs_->out() + obs_->err() : std::string();
}

}  // namespace test_obs

#include "live_support.hpp"

#include "http_client.hpp"
#include "posix_socket.hpp"
#include "time_scale.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace engine_live {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

ConsoleEntry start_console_entry(const std::string& program,
                                 const std::vector<std::pair<std::string, std::string>>& pulse_env,
                                 const std::string& gateway_url, const std::optional<std::string>& token,
                                 const std::string& state_dir, std::chrono::milliseconds limit) {
    std::map<std::string, std::optional<std::string>> env{
        {"LOCAL_TRANSLATOR_NO_OPEN", "1"},
        {"LOCAL_TRANSLATOR_SESSION_TOKEN", token},
        {"LOCAL_TRANSLATOR_STATE_DIR", state_dir},
        {"LOCAL_TRANSLATOR_PORT", std::nullopt},
        {"LIVE_TRANSLATOR_GATEWAY_URL", gateway_url},
    };
    for (const auto& [name, value] : pulse_env) env[name] = value;
    ConsoleEntry entry;
    entry.process = std::make_unique<test_support::ChildProcess>(program, env);
    if (!entry.process->wait_for_lines(2, limit))
        throw std::runtime_error("no control address: " + entry.process->err());
    const std::string out = entry.process->out();
    const std::string marker = "http://127.0.0.1:";
    entry.port = static_cast<unsigned short>(std::stoi(out.substr(out.find(marker) + marker.size())));
    return entry;
}

long long pulse_input(const boost::json::object& devices) {
    long long fallback = -1;
    for (const auto& entry : devices.at("inputs").as_array()) {
        const auto& name = entry.as_object().at("name").as_string();
        if (name == "pulse") return entry.as_object().at("id").to_number<long long>();
        if (name == "default") fallback = entry.as_object().at("id").to_number<long long>();
    }
    // The server's own microphones are listed: its default one.
    const auto& default_input = devices.at("default_input");
    if (fallback < 0 && default_input.is_number()) fallback = default_input.to_number<long long>();
    return fallback;
}

std::vector<std::uint8_t> speech_pcm(const std::string& sentence, int silence_ms) {
    const auto path = std::filesystem::temp_directory_path() / ("engine-speech-" + std::to_string(getpid()) + ".raw");
    // The sentence is the test's own constant text.
    const std::string command = "espeak-ng -v zh -s 150 --stdout '" + sentence +
                                "' 2>/dev/null | sox -q -t wav - -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                                path.string() + "' 2>/dev/null";
    std::vector<std::uint8_t> pcm;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(path, std::ios::binary);
        pcm.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(path);
    if (pcm.empty()) return pcm;
    pcm.resize(pcm.size() + static_cast<std::size_t>(silence_ms) * 32, 0);
    return pcm;
}

FeedClient::FeedClient(unsigned short port, const std::string& token) {
    fd_ = test_support::tcp_socket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ended_ = true;
        return;
    }
    const std::string request = test_support::get_request(port, "/api/pcm", token);
    if (test_support::send_quietly(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        ended_ = true;
        return;
    }
    thread_ = std::thread([this] { read_loop(); });
    // The head comes at once; the page counts as a listener from then on.
    for (int i = 0; i < 100 && status_ == 0 && !ended_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

FeedClient::~FeedClient() {
    leave();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void FeedClient::leave() {
    if (leaving_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void FeedClient::read_loop() {
    std::string buffer;
    bool head = true;
    char chunk[65536];
    while (!leaving_) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        if (head) {
            const auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            status_ = test_support::parse_response(buffer.substr(0, end + 4)).status;
            buffer.erase(0, end + 4);
            head = false;
        }
        for (;;) {
            if (buffer.size() < 4) break;
            const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(buffer[i])); };
            const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
            if (length == 0xFFFFFFFFu) {
                ++halts_;
                buffer.erase(0, 4);
                continue;
            }
            if (buffer.size() < 4 + static_cast<std::size_t>(length)) break;
            audio_bytes_ += length;
            buffer.erase(0, 4 + length);
        }
    }
    ended_ = true;
}

}  // namespace engine_live

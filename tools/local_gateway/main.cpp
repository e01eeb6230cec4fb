// local_gateway: a local stand-in for the cloud translation gateway, for
// tests, demos and soundchecks. It speaks the gateway's protocol - the
// WebSocket "/v1/translate" and the HTTP "/v1/usage" - on 127.0.0.1, plain or
// over TLS with a given certificate and key.
//
// It does NOT translate. By default it runs a soundcheck: for every stretch of
// speech it hears (a simple energy detector on the 16 kHz input) it answers
// with an English sentence spoken by espeak-ng (24 kHz mono s16le) and the
// same sentence as transcript; on "stop" it answers what is left, then
// "finished" with a usage report.
//
// Like the real gateway it checks the bearer token (401 otherwise), the
// configure message, audio chunks of even length from 2 to 32000 bytes, and
// that audio does not arrive faster than real time (with some burst slack).
//
// Flags (all "--name=value"):
//   --port=N               port on 127.0.0.1; 0 (default) picks one. The bound
//                          port is printed on stdout as the first line.
//   --token-file=PATH      file holding the expected token (trimmed); the
//                          environment variable LOCAL_GATEWAY_TOKEN is used
//                          when no file is given.
//   --tls-cert=PATH --tls-key=PATH   serve TLS with this PEM certificate/key.
//   --log=PATH             append one line per observed event (never the token).
//   --record=PATH          append the audio every session sends (16 kHz mono s16le).
//   --mode=soundcheck|script         default soundcheck.
//   --burst-seconds=S      audio allowed ahead of real time (default 2).
// Behaviours for tests:
//   --handshake-status=N   answer the WebSocket upgrade with status N (a 3xx
//                          carries a Location header).
//   --silent               accept connections and never answer.
//   --before-ready=ACTIONS run after the configure message, before ready.
//   --ready-delay-ms=N     wait before sending ready.
//   --no-ready             never send ready.
//   --after-ready=ACTIONS  run right after ready (script mode).
//   --on-stop=ACTIONS      run on "stop" (script mode; default finished_usage).
//   --stall-after-ms=N     N ms after the first audio, stop reading and
//                          sending (a gateway gone quiet; the client's audio
//                          piles up in the socket buffers).
//   --stall-ms=N           the stall ends after N ms and reading goes on
//                          (default: it never ends).
//   --stall-answer-ms=N    while stalled, still send a transcript every N ms
//                          (a gateway slow to read but alive).
//   --usage-status=N --usage-delay-ms=N --usage-bytes=N
//   --usage-body=object|array|empty   the usage answer (object by default,
//                          padded to --usage-bytes when given).
// ACTIONS is a ";"-separated list of: ready, hello, error[=MSG],
//   error_number, stopped[=MSG], transcript=TEXT, transcript_len=N,
//   transcript_missing, transcript_number, audio=N, finished,
//   finished_usage, finished_null_usage, text=RAW, binary=RAW, empty_text,
//   empty_binary, drop (TCP close without closing handshake), close
//   (closing handshake), sleep=MS, hello_every=MS (a "hello" object every MS
//   until the client goes away; the actions after it never run).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* TOO_FAST = "音频发送过快，已停止翻译。";
constexpr const char* BAD_AUDIO = "输入音频格式不正确。";
constexpr std::size_t INPUT_BYTES_PER_SECOND = 32000;
constexpr std::size_t REPLY_SLICE = 9600;

struct Settings {
    unsigned short port = 0;
    std::string token;
    std::string tls_cert, tls_key, log_path;
    std::string mode = "soundcheck";
    double burst_seconds = 2.0;
    int handshake_status = 0;
    bool silent = false;
    std::string before_ready, after_ready, on_stop = "finished_usage";
    int ready_delay_ms = 0;
    bool no_ready = false;
    int stall_after_ms = -1, stall_ms = 0, stall_answer_ms = 0;
    int usage_status = 200, usage_delay_ms = 0;
    long usage_bytes = -1;
    std::string usage_body = "object";
    std::string record_path;
};

Settings settings;
std::mutex log_mutex;

void log_line(const std::string& line) {
    if (settings.log_path.empty()) return;
    std::lock_guard lock(log_mutex);
    std::ofstream out(settings.log_path, std::ios::app);
    out << line << '\n';
}

void record(const std::string& audio) {
    if (settings.record_path.empty()) return;
    std::lock_guard lock(log_mutex);
    std::ofstream out(settings.record_path, std::ios::app | std::ios::binary);
    out << audio;
}

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string write_json(const json::value& value) {
    // The gateway's own messages; spacing as the client writes its own.
    std::string out = json::serialize(value);
    return out;
}

// ---- speech ----

std::optional<std::string> run_espeak(const std::string& sentence) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"espeak-ng", "--stdout", "-v", "en-us", "-s", "160", "--", sentence};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "espeak-ng", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    std::string wav;
    if (rc == 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) wav.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return wav;
}

std::uint32_t le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// 16-bit mono WAV -> samples and rate.
std::optional<std::pair<std::vector<std::int16_t>, unsigned>> decode_wav(const std::string& wav) {
    if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) return std::nullopt;
    unsigned rate = 0;
    std::size_t at = 12;
    while (at + 8 <= wav.size()) {
        const std::string id = wav.substr(at, 4);
        std::size_t size = le32(wav, at + 4);
        at += 8;
        if (id == "fmt " && at + 8 <= wav.size()) rate = le32(wav, at + 4);
        if (id == "data") {
            size = std::min(size, wav.size() - at);
            std::vector<std::int16_t> samples(size / 2);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(wav[at + 2 * i]) |
                                                       static_cast<unsigned char>(wav[at + 2 * i + 1]) << 8);
            if (rate == 0) return std::nullopt;
            return std::make_pair(std::move(samples), rate);
        }
        at += size + (size & 1);
    }
    return std::nullopt;
}

// Linear resampling to 24 kHz s16le bytes.
std::string to_24k(const std::vector<std::int16_t>& in, unsigned rate) {
    std::string out;
    if (in.empty()) return out;
    const double step = static_cast<double>(rate) / 24000.0;
    for (double pos = 0; pos < static_cast<double>(in.size() - 1); pos += step) {
        const auto i = static_cast<std::size_t>(pos);
        const double frac = pos - static_cast<double>(i);
        const auto v = static_cast<std::int16_t>(std::lround(in[i] * (1 - frac) + in[i + 1] * frac));
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return out;
}

std::string speak(const std::string& sentence) {
    if (auto wav = run_espeak(sentence))
        if (auto decoded = decode_wav(*wav)) return to_24k(decoded->first, decoded->second);
    // Without espeak-ng: half a second of a 440 Hz tone, so audio still flows.
    std::string out;
    for (int i = 0; i < 12000; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 24000.0));
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return out;
}

// Stretches of speech in 16 kHz s16le input, by 100 ms frame energy.
class SpeechDetector {
public:
    // Returns the length in seconds of each stretch that ended.
    std::vector<double> feed(const std::string& pcm) {
        std::vector<double> ended;
        pending_.append(pcm);
        while (pending_.size() >= FRAME_BYTES) {
            double sum = 0;
            for (std::size_t i = 0; i < FRAME_BYTES; i += 2) {
                const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(pending_[i]) |
                                                         static_cast<unsigned char>(pending_[i + 1]) << 8);
                sum += static_cast<double>(s) * s;
            }
            pending_.erase(0, FRAME_BYTES);
            const bool loud = std::sqrt(sum / (FRAME_BYTES / 2)) > THRESHOLD;
            if (loud) {
                speech_frames_ += 1 + quiet_frames_;
                quiet_frames_ = 0;
            } else if (speech_frames_ > 0 && ++quiet_frames_ >= END_QUIET_FRAMES) {
                if (auto stretch = take()) ended.push_back(*stretch);
            }
        }
        return ended;
    }
    std::optional<double> flush() { return take(); }

private:
    std::optional<double> take() {
        const int frames = speech_frames_;
        speech_frames_ = 0;
        quiet_frames_ = 0;
        if (frames < MIN_SPEECH_FRAMES) return std::nullopt;
        return frames / 10.0;
    }
    static constexpr std::size_t FRAME_BYTES = 3200;
    static constexpr double THRESHOLD = 300.0;
    static constexpr int END_QUIET_FRAMES = 5;
    static constexpr int MIN_SPEECH_FRAMES = 2;
    std::string pending_;
    int speech_frames_ = 0;
    int quiet_frames_ = 0;
};

std::vector<std::pair<std::string, std::string>> parse_actions(const std::string& list) {
    std::vector<std::pair<std::string, std::string>> actions;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ';')) {
        if (item.empty()) continue;
        auto eq = item.find('=');
        actions.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    return actions;
}

// One WebSocket translation connection.
template <class Stream>
class Translation {
public:
    explicit Translation(websocket::stream<Stream>& ws) : ws_(ws) {}

    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(net::buffer(text));
    }
    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(net::buffer(bytes));
    }
    void send_object(const json::object& object) { send_text(write_json(object)); }

    void drop() {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Returns false when the connection is over.
    bool run_actions(const std::string& list) {
        for (const auto& [name, arg] : parse_actions(list)) {
            if (name == "ready") send_object({{"type", "ready"}});
            else if (name == "hello") send_object({{"type", "hello"}});
            else if (name == "error") send_object({{"type", "error"}, {"message", arg}});
            else if (name == "error_number") send_object({{"type", "error"}, {"message", 5}});
            else if (name == "stopped") send_object({{"type", "stopped"}, {"message", arg}});
            else if (name == "transcript") send_object({{"type", "transcript"}, {"delta", arg}});
            else if (name == "transcript_len")
                send_object({{"type", "transcript"}, {"delta", std::string(std::stoul(arg), 'a')}});
            else if (name == "transcript_missing") send_object({{"type", "transcript"}});
            else if (name == "transcript_number") send_object({{"type", "transcript"}, {"delta", 7}});
            else if (name == "audio") {
                std::string pcm(std::stoul(arg), '\0');
                for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
                send_binary(pcm);
            } else if (name == "finished") send_object({{"type", "finished"}});
            else if (name == "finished_usage") send_usage_finished();
            else if (name == "finished_null_usage") send_object({{"type", "finished"}, {"usage", nullptr}});
            else if (name == "text") send_text(arg);
            else if (name == "binary") send_binary(arg);
            else if (name == "empty_text") send_text("");
            else if (name == "empty_binary") send_binary("");
            else if (name == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
            else if (name == "hello_every") {
                for (;;) {  // a failed write (the client went away) ends the connection
                    send_object({{"type", "hello"}});
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
                }
            }
            else if (name == "drop") {
                drop();
                return false;
            } else if (name == "close") {
                beast::error_code ignored;
                ws_.close(websocket::close_code::normal, ignored);
                return false;
            }
        }
        return true;
    }

    void send_usage_finished() {
        json::object usage{{"input_seconds", static_cast<double>(audio_bytes_) / INPUT_BYTES_PER_SECOND},
                           {"output_seconds", static_cast<double>(reply_bytes_) / 48000.0}};
        send_object({{"type", "finished"}, {"usage", usage}});
    }

    void answer(double seconds) {
        std::ostringstream sentence;
        sentence.precision(1);
        sentence << std::fixed << "Soundcheck. I heard " << seconds << " seconds of speech.";
        const std::string pcm = speak(sentence.str());
        for (std::size_t at = 0; at < pcm.size(); at += REPLY_SLICE) send_binary(pcm.substr(at, REPLY_SLICE));
        reply_bytes_ += pcm.size();
        send_object({{"type", "transcript"}, {"delta", sentence.str() + " "}});
    }

    // Reads and sends nothing for the stall's length (for good when it has
    // none), or only a transcript now and then.
    void stall() {
        log_line("stall");
        const auto end = Clock::now() + std::chrono::milliseconds(settings.stall_ms);
        auto next_answer = Clock::now() + std::chrono::milliseconds(settings.stall_answer_ms);
        while (settings.stall_ms == 0 || Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (settings.stall_answer_ms > 0 && Clock::now() >= next_answer) {
                send_object({{"type", "transcript"}, {"delta", "Still here. "}});
                next_answer += std::chrono::milliseconds(settings.stall_answer_ms);
            }
        }
        log_line("resume");
    }

    void serve() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        const std::string configure = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        log_line("configure " + configure);
        json::error_code ec;
        json::value parsed = json::parse(configure, ec);
        if (ec || !ws_.got_text() || !parsed.is_object() || parsed.as_object().if_contains("type") == nullptr ||
            parsed.as_object().at("type") != "configure" || !parsed.as_object().if_contains("phrases") ||
            !parsed.as_object().at("phrases").is_object()) {
            send_object({{"type", "error"}, {"message", BAD_AUDIO}});
            return;
        }
        if (!run_actions(settings.before_ready)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.ready_delay_ms));
        if (!settings.no_ready) send_object({{"type", "ready"}});
        if (settings.mode == "script" && !run_actions(settings.after_ready)) return;

        SpeechDetector detector;
        std::optional<Clock::time_point> first_audio;
        bool stalled = false;
        for (;;) {
            if (!stalled && first_audio && settings.stall_after_ms >= 0 &&
                Clock::now() >= *first_audio + std::chrono::milliseconds(settings.stall_after_ms)) {
                stalled = true;
                stall();
            }
            ws_.read(buffer);
            std::string data = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            if (!ws_.got_text()) {
                log_line("audio " + std::to_string(data.size()));
                record(data);
                if (data.size() < 2 || data.size() > 32000 || data.size() % 2 != 0) {
                    send_object({{"type", "error"}, {"message", BAD_AUDIO}});
                    return;
                }
                if (!first_audio) first_audio = Clock::now();
                audio_bytes_ += data.size();
                const double elapsed = std::chrono::duration<double>(Clock::now() - *first_audio).count();
                if (static_cast<double>(audio_bytes_) >
                    (elapsed + settings.burst_seconds) * INPUT_BYTES_PER_SECOND + 32000) {
                    log_line("too fast");
                    send_object({{"type", "error"}, {"message", TOO_FAST}});
                    return;
                }
                if (settings.mode == "soundcheck")
                    for (double seconds : detector.feed(data)) answer(seconds);
                continue;
            }
            json::value message = json::parse(data, ec);
            if (ec || !message.is_object()) continue;
            const auto* type = message.as_object().if_contains("type");
            if (type == nullptr || *type != "stop") continue;
            log_line("stop");
            if (settings.mode == "script") {
                if (!run_actions(settings.on_stop)) return;
            } else {
                if (auto seconds = detector.flush()) answer(*seconds);
                send_usage_finished();
            }
        }
    }

private:
    websocket::stream<Stream>& ws_;
    std::size_t audio_bytes_ = 0;
    std::size_t reply_bytes_ = 0;
};

std::string usage_body() {
    if (settings.usage_body == "array") return "[1, 2]";
    if (settings.usage_body == "empty") return "";
    std::string body = R"({"plan": "soundcheck", "seconds_used": 42, "pad": ")";
    const std::string end = "\"}";
    if (settings.usage_bytes > 0 && static_cast<std::size_t>(settings.usage_bytes) > body.size() + end.size())
        body.append(static_cast<std::size_t>(settings.usage_bytes) - body.size() - end.size(), 'x');
    return body + end;
}

template <class Stream>
void serve_http(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request);
    const bool authorized = request[http::field::authorization] == "Bearer " + settings.token;
    log_line(std::string("request ") + std::string(request.target()) + (authorized ? " authorized" : " refused") +
             (request.count(http::field::origin) ? " origin" : " no-origin"));

    auto reply = [&](int status, const std::string& body) {
        http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
        if (status >= 300 && status < 400) response.set(http::field::location, "http://127.0.0.1:1/elsewhere");
        response.set(http::field::content_type, "application/json");
        response.body() = body;
        response.prepare_payload();
        response.keep_alive(false);
        http::write(stream, response);
    };

    if (websocket::is_upgrade(request)) {
        if (request.target() != "/v1/translate") return reply(404, "");
        if (!authorized) return reply(401, "");
        if (settings.handshake_status != 0) return reply(settings.handshake_status, "");
        websocket::stream<Stream> ws(std::move(stream));
        ws.read_message_max(1 << 20);
        ws.accept(request);
        Translation<Stream> translation(ws);
        translation.serve();
        beast::error_code ignored;
        ws.close(websocket::close_code::normal, ignored);
        return;
    }
    if (request.target() != "/v1/usage" || request.method() != http::verb::get) return reply(404, "");
    if (!authorized) return reply(401, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.usage_delay_ms));
    reply(settings.usage_status, usage_body());
}

void handle(tcp::socket socket, net::ssl::context* tls) {
    try {
        if (settings.silent) {
            char byte;
            beast::error_code ec;
            while (!ec) socket.read_some(net::buffer(&byte, 1), ec);  // until the client gives up
            return;
        }
        if (tls == nullptr) return serve_http(std::move(socket));
        net::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        stream.handshake(net::ssl::stream_base::server);
        serve_http(std::move(stream));
    } catch (const std::exception&) {
        // The client went away or broke the protocol: the connection ends.
    }
}

bool flag(const std::string& arg, const char* name, std::string& value) {
    const std::string prefix = std::string("--") + name + "=";
    if (arg.rfind(prefix, 0) != 0) return false;
    value = arg.substr(prefix.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string value, token_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (flag(arg, "port", value)) settings.port = static_cast<unsigned short>(std::stoi(value));
        else if (flag(arg, "token-file", value)) token_file = value;
        else if (flag(arg, "tls-cert", value)) settings.tls_cert = value;
        else if (flag(arg, "tls-key", value)) settings.tls_key = value;
        else if (flag(arg, "log", value)) settings.log_path = value;
        else if (flag(arg, "record", value)) settings.record_path = value;
        else if (flag(arg, "mode", value)) settings.mode = value;
        else if (flag(arg, "burst-seconds", value)) settings.burst_seconds = std::stod(value);
        else if (flag(arg, "handshake-status", value)) settings.handshake_status = std::stoi(value);
        else if (arg == "--silent") settings.silent = true;
        else if (flag(arg, "before-ready", value)) settings.before_ready = value;
        else if (flag(arg, "ready-delay-ms", value)) settings.ready_delay_ms = std::stoi(value);
        else if (arg == "--no-ready") settings.no_ready = true;
        else if (flag(arg, "stall-after-ms", value)) settings.stall_after_ms = std::stoi(value);
        else if (flag(arg, "stall-ms", value)) settings.stall_ms = std::stoi(value);
        else if (flag(arg, "stall-answer-ms", value)) settings.stall_answer_ms = std::stoi(value);
        else if (flag(arg, "after-ready", value)) settings.after_ready = value;
        else if (flag(arg, "on-stop", value)) settings.on_stop = value;
        else if (flag(arg, "usage-status", value)) settings.usage_status = std::stoi(value);
        else if (flag(arg, "usage-delay-ms", value)) settings.usage_delay_ms = std::stoi(value);
        else if (flag(arg, "usage-bytes", value)) settings.usage_bytes = std::stol(value);
        else if (flag(arg, "usage-body", value)) settings.usage_body = value;
        else {
            std::cerr << "local_gateway: unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (!token_file.empty()) {
        std::ifstream in(token_file);
        std::stringstream content;
        content << in.rdbuf();
        settings.token = trim(content.str());
    } else if (const char* env = std::getenv("LOCAL_GATEWAY_TOKEN")) {
        settings.token = trim(env);
    }
    if (settings.token.empty()) {
        std::cerr << "local_gateway: no expected token (--token-file or LOCAL_GATEWAY_TOKEN)\n";
        return 2;
    }

    try {
        std::optional<net::ssl::context> tls;
        if (!settings.tls_cert.empty()) {
            tls.emplace(net::ssl::context::tls_server);
            tls->use_certificate_chain_file(settings.tls_cert);
            tls->use_private_key_file(settings.tls_key, net::ssl::context::pem);
        }
        net::io_context ioc;
        tcp::acceptor acceptor(ioc);
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), settings.port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        std::cout << acceptor.local_endpoint().port() << std::endl;
        for (;;) {
            tcp::socket socket(ioc);
            acceptor.accept(socket);
            log_line("connection");
            std::thread(handle, std::move(socket), tls ? &*tls : nullptr).detach();
        }
    } catch (const std::exception& e) {
        std::cerr << "local_gateway: " << e.what() << "\n";
        return 1;
    }
}

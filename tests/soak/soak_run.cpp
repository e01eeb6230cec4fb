// soak_run: one long translation through the quilmar_server program, to show
// that nothing grows and nothing is lost over an evening's stream.
//
// A private PulseAudio daemon (a muted null sink, a virtual microphone that
// speaks Chinese in a loop), the local_gateway program in its soundcheck mode
// (it answers every stretch of speech with English speech), the program
// itself, 8 OBS pages holding the feed open and 50 control pages polling
// GET /api/status once a second each. The program's resident memory, thread
// count and open descriptors are read from /proc at the start, the middle
// and the end of the run (the smallest of the last 5 one-second samples), and
// every 10 seconds for the log.
//
// Fails (status 1) when a reader is dropped, any request or the run fails,
// no English audio reaches the readers, or memory, threads or descriptors
// grow between the middle and the end beyond a small allowance.
//
// Usage: soak_run [seconds]   (default 600)
#include "child_process.hpp"
#include "http_client.hpp"
#include "live_support.hpp"
#include "local_gateway_process.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include "json_text/json_text.hpp"

#include <boost/json/object.hpp>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace json = boost::json;

// The gateway process is started with this token and start() sends the same value as api_key, so
// the two uses must stay equal.
constexpr const char* GATEWAY_TOKEN = "soak_Token-3";
// The status page reports its state as display text, and main compares it with this string byte
// for byte. A change of wording in the program makes the wait for translation run out.
constexpr const char* TRANSLATING = "翻译中，请对着麦克风说中文";
constexpr int READERS = 8;
constexpr int POLLERS = 50;

// Pads an 18-character prefix with 25 times 's' to 43 characters, the length the entry tests
// expect of a session token.
std::string local_token() {
    std::string token = "SoakRunLocalToken_";
    token.resize(43, 's');
    return token;
}

// What /proc says about one process.
struct Usage {
    // Stays 0 when the status text has no VmRSS line.
    long rss_kib = 0;
    long threads = 0;
    long fds = 0;
};

// Takes one sample of the process. An empty result means that its status file or its descriptor
// directory could not be opened; the sampling loop in main takes that as the end of the program.
std::optional<Usage> usage_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    Usage usage;
    std::string line;
    while (std::getline(status, line)) {
        // The offset 6 is the length of "VmRSS:". atol skips the blanks after it and stops at the
        // unit, so "VmRSS:   51200 kB" gives 51200.
        if (line.rfind("VmRSS:", 0) == 0) usage.rss_kib = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) usage.threads = std::atol(line.c_str() + 8);
    }
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return std::nullopt;
    // One directory entry stands for one open descriptor; the test on the first character leaves
    // out "." and "..".
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++usage.fds;
    ::closedir(dir);
    return usage;
}

// The child of this process whose command name is `name`.
std::optional<pid_t> child_named(const std::string& name) {
    // Walks the numbered directories of /proc and compares parent and command name. With several
    // matching children the one listed last is returned.
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* entry = ::readdir(proc)) {
        // atol gives 0 for names such as "self" or "meminfo", so the next line drops what is not a
        // process directory.
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        // The command name may itself hold blanks or parentheses, so it is taken from the first
        // '(' to the last ')'. A process that ended since the directory was read gives an empty
        // text, and the check below skips it.
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // In "812 (quilmar_server) S 640 ..." the position close + 2 steps over the parenthesis
        // and the blank, so the state reads as S and the parent as 640.
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // The kernel cuts command names in this field to 15 characters. "quilmar_server" has 14
        // and still matches whole; a longer program name would not.
        if (parent == ::getpid() && text.substr(open + 1, close - open - 1) == name) found = pid;
    }
    ::closedir(proc);
    return found;
}

// Counts failures from the poller threads and the main thread under one lock. A count other than 0
// fails the soak at the end, although the run goes on after most errors to collect its figures.
class Errors {
public:
    void add(const std::string& what) {
        std::lock_guard guard(mutex_);
        // The first ten errors are printed and later ones just counted, so a lasting fault seen by
        // 50 pollers does not flood the log.
        if (count_++ < 10) std::cerr << "soak: error: " << what << "\n";
    }
    long count() const {
        std::lock_guard guard(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    long count_ = 0;
};

// The running server together with the requests main makes to it. The constructor returns once the
// console entry has reported its port and the process id is known; main then reads /proc by that
// id.
class Program {
public:
    Program(const test_pulse::PulseDaemon& pulse, const std::string& gateway_url) {
        auto entry = engine_live::start_console_entry(ORVESSA_QUILMAR_SERVER_PATH, pulse.environment(), gateway_url,
                                                      token, state_.path(), 30s);
        process_ = std::move(entry.process);
        port = entry.port;
        const auto found = child_named("quilmar_server");
        // Without the id there is nothing to measure, so this throws rather than leave pid at -1.
        if (!found) throw std::runtime_error("the program's process was not found");
        pid = *found;
    }

    // Throws unless the answer is status 200 with a JSON object as its body. wait_until takes that
    // as "not yet", while the sampling loop records it as an error.
    json::object get(const std::string& target) const {
        const auto reply = test_support::send_raw(port, test_support::get_request(port, target, token));
        auto value = json_text::parse(reply.body);
        if (reply.status != 200 || !value || !value->is_object())
            throw std::runtime_error("GET " + target + " answered " + std::to_string(reply.status));
        return value->as_object();
    }
    // Hands back the reply whatever its status; start() and the stop step in main judge it
    // themselves.
    test_support::RawResponse post(const std::string& target, const json::object& body) const {
        return test_support::send_raw(port, test_support::post_request(port, target, token, json_text::write(body)));
    }
    long long pulse_input() const {
        return engine_live::pulse_input(get("/api/devices"));
    }
    // Used for the first start and again when a run has ended by itself. The input device is
    // looked up anew on each call, so get() may throw from here before the start request is sent.
    bool start() const {
        const auto reply = post("/api/start", {{"api_key", GATEWAY_TOKEN},
                                               {"workspace_id", "soak"},
                                               {"input_device", pulse_input()},
                                               {"output_device", -1},
                                               {"phrases", {{"直播", "live stream"}}}});
        if (reply.status != 200) std::cerr << "soak: start answered " << reply.raw << "\n";
        return reply.status == 200;
    }
    // Asks for the status about ten times a second until the condition holds or the limit passes.
    // An exception from the request or from the condition, for example an at() on an absent
    // member, counts as not yet fulfilled.
    bool wait_until(const std::function<bool(const json::object&)>& done, std::chrono::seconds limit) const {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            try {
                if (done(get("/api/status"))) return true;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string errors_written() const { return process_->err(); }

    // Initialised before the constructor body runs, which passes it to the program; the later
    // requests carry the same value.
    const std::string token = local_token();
    unsigned short port = 0;
    pid_t pid = -1;

private:
    // Declared before process_, so it is destroyed after it: the process object goes first and its
    // state directory last.
    test_support::TempDir state_;
    std::unique_ptr<test_support::ChildProcess> process_;
};

// An absent or non-numeric member reads as 0. A missing "obs_listeners" therefore can't pass for
// the expected 8 readers.
long long number(const json::object& status, const char* member) {
    const auto* value = status.if_contains(member);
    return value && value->is_number() ? value->to_number<long long>() : 0;
}

// The smallest figures of a few samples: a request in flight adds a thread
// and a descriptor for a moment; what stays is what counts.
Usage settled(const std::deque<Usage>& samples) {
    // Needs at least one sample, as front() is read first. The minimum is taken field by field, so
    // the result may mix samples: threads 61, 60, 62 with descriptors 70, 73, 71 give 60 and 70.
    Usage low = samples.front();
    for (const auto& sample : samples) {
        low.rss_kib = std::min(low.rss_kib, sample.rss_kib);
        low.threads = std::min(low.threads, sample.threads);
        low.fds = std::min(low.fds, sample.fds);
    }
    return low;
}

void print_usage(const char* when, const Usage& usage) {
    std::printf("  %-6s RSS %7.1f MiB   threads %4ld   open descriptors %4ld\n", when,
                static_cast<double>(usage.rss_kib) / 1024.0, usage.threads, usage.fds);
}

}  // namespace

// Brings up microphone, gateway and program, connects the readers, starts translation and then the
// pollers. The loop samples the program until the deadline; afterwards the pollers end, the
// readers are checked, the run is stopped and the figures are judged.
int main(int argc, char** argv) {
    // Text that is no number reads as 0 and becomes 20. With 20 seconds the middle falls at about
    // 10, so the two windows of five samples don't overlap.
    const int seconds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 600;
    const auto speech = engine_live::speech_pcm("大家好，欢迎来到今天的直播。我们马上开始。", 1500);
    if (speech.empty()) {
        std::cerr << "soak: espeak-ng and sox are needed\n";
        return 1;
    }

    test_pulse::PulseDaemon pulse({"speakers"});
    pulse.add_pipe_source("microphone", speech, test_pulse::AfterEnd::loop);
    pulse.set_default_source("microphone");
    pulse.set_all_sinks_mute(true);
    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    // Built after the sound daemon and the gateway because it needs both, and by the reverse order
    // of destruction gone before either of them.
    Program program(pulse, gateway.url());
    Errors errors;

    // The readers connect before translation starts, so the feed has its full audience from the
    // first audio on.
    std::vector<std::unique_ptr<engine_live::FeedClient>> readers;
    for (int i = 0; i < READERS; ++i) {
        readers.push_back(std::make_unique<engine_live::FeedClient>(program.port, program.token));
        if (!readers.back()->connected()) errors.add("OBS reader " + std::to_string(i) + " did not connect");
    }
    if (!program.wait_until([](const json::object& s) { return number(s, "obs_listeners") == READERS; }, 10s))
        errors.add("the program does not count 8 OBS readers");
    // A refused start skips the 30-second wait. Without a running translation the figures would
    // mean nothing, so this ends the soak at once with the program's own error output.
    if (!program.start() ||
        !program.wait_until([](const json::object& s) { return s.at("state") == TRANSLATING; }, 30s)) {
        std::cerr << "soak: translation did not start\n" << program.errors_written();
        return 1;
    }

    // 50 control pages, one status request a second each, spread over the second.
    std::atomic<bool> polling{true};
    std::atomic<long long> polls{0};
    std::atomic<long long> poll_bytes{0};
    std::atomic<long long> restarts{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < POLLERS; ++i) {
        pollers.emplace_back([&, i] {
            // Poller i begins i * 1000 / 50 ms into the second: 0, 20, 40 and so on up to 980 for
            // the last.
            auto next = Clock::now() + std::chrono::milliseconds(i * 1000 / POLLERS);
            while (polling) {
                std::this_thread::sleep_until(next);
                // Moved on by a fixed second from the planned time, not from the end of the reply,
                // so slow replies don't lower the request rate. It also has to happen before the
                // continue below.
                next += 1s;
                // The flag may have been cleared during the sleep; this keeps a poller from
                // sending one more request then.
                if (!polling) break;
                const auto reply =
                    test_support::send_raw(program.port, test_support::get_request(program.port, "/api/status", program.token));
                ++polls;
                poll_bytes += static_cast<long long>(reply.raw.size());
                auto value = json_text::parse(reply.body);
                if (reply.status != 200 || !value || !value->is_object()) {
                    errors.add("status request answered " + std::to_string(reply.status));
                    continue;
                }
                const auto& status = value->as_object();
                // A lasting error text is counted again on each poll, so the error count tells
                // requests, not separate faults.
                if (status.at("error") != "") errors.add("the run reports: " + std::string(status.at("error").as_string()));
            }
        });
    }

    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(seconds);
    std::optional<Usage> first = usage_of(program.pid);
    std::optional<Usage> middle;
    // Begins as the first sample so that the end figures exist even if the program is gone before
    // the loop takes its own.
    std::optional<Usage> last = first;
    long long reader_bytes_at_middle = 0;
    const auto reader_bytes = [&] {
        long long total = 0;
        for (const auto& reader : readers) total += reader->audio_bytes();
        return total;
    };
    std::printf("soak: %d s, %d OBS readers, %d status pollers, program pid %d\n", seconds, READERS, POLLERS,
                static_cast<int>(program.pid));
    std::fflush(stdout);
    int tick = 0;
    std::deque<Usage> recent;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(1s);
        ++tick;
        const auto now = usage_of(program.pid);
        // A vanished process ends the sampling early; the recorded error makes the soak fail.
        if (!now) {
            errors.add("the program ended");
            break;
        }
        recent.push_back(*now);
        if (recent.size() > 5) recent.pop_front();
        last = settled(recent);
        // Taken once, at the first tick past half the time, from the last five samples. For 600
        // seconds that is about 300 seconds in, when start-up growth is meant to be over.
        if (!middle && Clock::now() >= started + std::chrono::seconds(seconds / 2)) {
            middle = last;
            // Kept from the same moment as the middle sample; the total at the end must differ
            // from it, or the second half brought no audio.
            reader_bytes_at_middle = reader_bytes();
        }
        try {
            const auto status = program.get("/api/status");
            // The restart keeps load on the program for the rest of the time, but the recorded
            // error already decides the outcome. If the start is refused, the next tick finds the
            // run still down and tries again.
            if (status.at("running") != true) {
                // A run that ended by itself is an error; start again to go on.
                errors.add("the run ended: " + json_text::write(status.at("error")));
                ++restarts;
                program.start();
            }
        } catch (const std::exception& failure) {
            errors.add(failure.what());
        }
        if (tick % 10 == 0) {
            std::printf("  t=%4ds RSS %.1f MiB threads %ld fds %ld reader bytes %lld polls %lld\n", tick,
                        static_cast<double>(now->rss_kib) / 1024.0, now->threads, now->fds, reader_bytes(),
                        polls.load());
            std::fflush(stdout);
        }
    }
    // Reached without a middle when the program ended in the first half. The growth checks then
    // compare equal figures, and the recorded error fails the soak.
    if (!middle) middle = last;
    // Fixed before the pollers stop, so the middle and end figures are both taken under the same
    // load.
    const auto end_usage = last;

    polling = false;
    for (auto& poller : pollers) poller.join();
    // Stays empty when the request fails. number() then yields 0 listeners, which also fails the
    // soak.
    json::object status;
    try {
        status = program.get("/api/status");
    } catch (const std::exception& failure) {
        errors.add(failure.what());
    }
    // Counted before the stop request, so that a reader whose connection ends with the run is not
    // taken for a dropped one.
    int dropped = 0;
    for (const auto& reader : readers)
        if (reader->ended()) ++dropped;
    const long long listeners = number(status, "obs_listeners");
    const long long total_reader_bytes = reader_bytes();
    const auto stopped = program.post("/api/stop", json::object());
    if (stopped.status != 200) errors.add("stop answered " + std::to_string(stopped.status));
    else if (!program.wait_until([](const json::object& s) { return s.at("running") == false; }, 20s))
        errors.add("the run did not stop");
    for (auto& reader : readers) reader->leave();

    std::printf("soak figures (%d s):\n", seconds);
    if (first) print_usage("start", *first);
    if (middle) print_usage("middle", *middle);
    if (end_usage) print_usage("end", *end_usage);
    std::printf("  bytes in:  microphone %lld, English audio from the gateway %lld\n",
                number(status, "input_audio_bytes"), number(status, "audio_bytes"));
    std::printf("  bytes out: to the OBS feed %lld (read by the %d readers: %lld), status replies %lld\n",
                number(status, "broadcast_bytes"), READERS, total_reader_bytes, poll_bytes.load());
    std::printf("  status requests %lld, readers dropped %d (listeners at the end %lld), runs restarted %lld, "
                "errors %ld\n",
                polls.load(), dropped, listeners, restarts.load(), errors.count());

    // Three separate signs of loss: a recorded error, a reader whose feed has ended, and the
    // program's own listener count differing from 8.
    bool failed = errors.count() != 0 || dropped != 0 || listeners != READERS;
    if (total_reader_bytes == 0 || total_reader_bytes == reader_bytes_at_middle) {
        std::printf("soak: FAILED: no English audio reached the readers in the second half\n");
        failed = true;
    }
    if (first && middle && end_usage) {
        // Growth from the middle to the end must stay within a small allowance:
        // a leak per request, per audio chunk or per reader shows up here.
        if (end_usage->rss_kib > middle->rss_kib + std::max(4096L, middle->rss_kib / 10)) {
            std::printf("soak: FAILED: memory grew from %ld KiB to %ld KiB in the second half\n", middle->rss_kib,
                        end_usage->rss_kib);
            failed = true;
        }
        // A fixed allowance of 8 covers requests in flight: with 60 threads in the middle, 68 at
        // the end pass and 69 fail.
        if (end_usage->threads > middle->threads + 8 || end_usage->fds > middle->fds + 8) {
            std::printf("soak: FAILED: threads or descriptors grew in the second half\n");
            failed = true;
        }
    } else {
        // Without all three samples nothing has been shown about growth, so a missing one counts
        // as a failure.
        failed = true;
    }
    std::printf(failed ? "soak: FAILED\n" : "soak: passed\n");
    return failed ? 1 : 0;
}

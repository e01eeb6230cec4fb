/*
 * Runs a PulseAudio server as a child process in a temporary directory and controls it through
 * command line clients. Starting turns the remembered sinks and pipe sources into arguments and
 * then probes the native socket until it accepts a connection; because those lists outlive the
 * process, a start after a kill brings the devices back. Control calls pass through pactl() to
 * run_client(), where one deadline covers both reading the output and waiting for the exit. A pipe
 * source has its own thread, which writes PCM into a fifo and opens it again after a restart. pid_
 * is -1 while no daemon is held.
 */
#include "test_pulse/pulse_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace test_pulse {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto START_LIMIT = 10s;
constexpr auto COMMAND_LIMIT = 10s;
constexpr std::size_t BLOCK_BYTES = 3200;  // 100 ms of 16 kHz mono s16le
constexpr auto BLOCK_PERIOD = 100ms;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("test PulseAudio: " + what);
}

// Reads errno, so call it directly after the system call that failed.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), "test PulseAudio: " + what);
}

// Names end up in module arguments that are split at whitespace, and in fifo file names. "mic-1"
// passes; "my mic", "a/b" and the empty string are refused.
void check_name(const std::string& name) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
    if (!plain) {
        fail("device names are plain ASCII words: " + name);
    }
}

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left with -1, so exactly one of the two objects closes the descriptor.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Copies this process's environment without the overridden variables and then appends the new
// values, so that an old entry cannot stand before its replacement.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            // The "=" must follow the name directly: an override of HOME drops "HOME=/root" but
            // keeps "HOMEPAGE=x". The size test keeps the index in range.
            return text.size() > o.first.size() && text.substr(0, o.first.size()) == o.first &&
                   text[o.first.size()] == '=';
        });
        if (!overridden) {
            result.emplace_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// Builds the null-terminated array that exec expects. The pointers refer into `texts`, which must
// outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Starts a program with its own environment and standard streams. The child
// is killed when the calling thread ends.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int err_fd) {
    // Both arrays are built before the fork, because the child may not allocate memory: another
    // thread could have held the allocator's lock at that moment.
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env);
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) {
        fail_errno("open /dev/null");
    }
    // Taken before the fork for the child's check. If the parent dies before prctl takes effect,
    // no death signal follows, but getppid() then differs and the child exits by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail_errno("fork");
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::dup2(null_in.get(), STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::execvpe(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for `pid` until `deadline`; kills it when it is still running then.
// Returns the wait status, or nothing when it had to be killed.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
    // Polls instead of blocking, since waitpid has no time limit. The exit is tested before the
    // deadline, so a child that has already ended still yields its status when the time is up.
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        // An error other than EINTR, such as no such child, leaves no status to report.
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The status of the forced end is dropped, so callers can tell a timeout from an exit
            // of the program's own.
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Gives an empty string when the file cannot be opened, so error messages can include the log
// without a check.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Feeds one pipe source in real time: 3200 bytes every 100 ms, never
// blocking. A block that finds the pipe full or without a reader (daemon
// gone) is dropped, and the pipe is opened again at the next block.
class PulseDaemon::PacedWriter {
public:
    PacedWriter(std::filesystem::path fifo, std::vector<std::uint8_t> pcm, AfterEnd after_end)
        : fifo_(std::move(fifo)), pcm_(std::move(pcm)), after_end_(after_end),
          thread_([this] { run(); }) {}

    ~PacedWriter() {
        {
            // Set under the mutex, so the change cannot fall between the thread's test of stop_
            // and its going to sleep, which would delay the join by up to one period.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    const std::filesystem::path& fifo() const { return fifo_; }

private:
    void run() {
        // A write to a pipe without a reader must not end the test process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        // The mask holds for this thread only. With the signal blocked, a write without a reader
        // returns EPIPE instead.
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

        auto next = Clock::now();
        std::unique_lock lock(mutex_);
        while (!stop_) {
            write_block();
            // Counts from the planned time and not from now, so delays do not add up: blocks are
            // due at 0, 100, 200 ms, and a late one is followed sooner by the next.
            next += BLOCK_PERIOD;
            // The mutex is released only during this wait; the destructor can therefore set stop_
            // only between blocks.
            wake_.wait_until(lock, next, [this] { return stop_; });
        }
    }

    void write_block() {
        // Starts as zeros, which is silence in s16le, so a block that is left early needs no
        // padding.
        std::array<std::uint8_t, BLOCK_BYTES> block{};
        for (std::uint8_t& byte : block) {
            if (position_ >= pcm_.size()) {
                // With 4000 bytes of PCM the first block takes 3200 and the second the remaining
                // 800. Looping then fills 2400 bytes from the beginning; silence leaves those 2400
                // at zero. Empty PCM must stop here even when looping, as there is no byte to
                // read.
                if (after_end_ == AfterEnd::silence || pcm_.empty()) {
                    break;  // the rest stays silent
                }
                position_ = 0;
            }
            byte = pcm_[position_++];
        }
        if (fd_.get() < 0) {
            // Without a reader, a non-blocking open for writing fails at once instead of waiting.
            // position_ has already moved on, so the dropped block's time passes as it would with
            // a real microphone.
            fd_.reset(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (fd_.get() < 0) {
                return;
            }
        }
        // Below PIPE_BUF, so the block is written whole or not at all.
        if (::write(fd_.get(), block.data(), block.size()) < 0 && errno != EAGAIN) {
            fd_.reset();
        }
    }

    const std::filesystem::path fifo_;
    const std::vector<std::uint8_t> pcm_;
    const AfterEnd after_end_;
    std::size_t position_ = 0;
    Fd fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once everything above is ready
};

PulseDaemon::PulseDaemon(std::vector<std::string> sink_names) : sinks_(std::move(sink_names)) {
    for (const std::string& name : sinks_) {
        check_name(name);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "orvessa-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        fail_errno("mkdtemp");
    }
    runtime_dir_ = pattern;
    std::filesystem::permissions(runtime_dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The destructor does not run when a constructor throws, so the directory has to be removed
    // here.
    try {
        start();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime_dir_, ignored);
        throw;
    }
}

PulseDaemon::~PulseDaemon() {
    // Joins the writer threads while their fifos and the directory still exist.
    pipe_sources_.clear();
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(runtime_dir_, ignored);
}

std::filesystem::path PulseDaemon::socket_path() const {
    return runtime_dir_ / "pulse" / "native";
}

std::vector<std::pair<std::string, std::string>> PulseDaemon::environment() const {
    return {
        {"XDG_RUNTIME_DIR", runtime_dir_.string()},
        {"PULSE_SERVER", "unix:" + socket_path().string()},
        {"PULSE_COOKIE", (runtime_dir_ / "cookie").string()},
    };
}

void PulseDaemon::export_environment() const {
    for (const auto& [name, value] : environment()) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

void PulseDaemon::start() {
    if (running()) {
        fail("already running");
    }
    // "-n" skips the default startup script, so just the modules named below are loaded. The idle
    // time of -1 keeps the daemon running while no client is connected.
    std::vector<std::string> argv = {
        "pulseaudio",         "--daemonize=no",    "--system=no",   "-n",
        "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no", "--high-priority=no",
        "--log-target=stderr", "--log-level=warn",
    };
    for (const std::string& sink : sinks_) {
        argv.push_back("--load=module-null-sink sink_name=" + sink);
    }
    for (const auto& [name, writer] : pipe_sources_) {
        // A killed daemon leaves its pipe behind; the module wants to make it.
        std::error_code ignored;
        std::filesystem::remove(writer->fifo(), ignored);
        argv.push_back("--load=" + pipe_source_arguments(name));
    }
    // The socket comes last, so a daemon that answers has every device.
    argv.emplace_back("--load=module-native-protocol-unix auth-anonymous=1");

    auto env = environment();
    // HOME points into the private directory, so the user's own PulseAudio settings are not read.
    // Clients keep their normal HOME.
    env.emplace_back("HOME", runtime_dir_.string());
    // Opened for appending, so the messages of earlier runs survive a restart.
    Fd log(::open((runtime_dir_ / "daemon.log").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log.get() < 0) {
        fail_errno("daemon log");
    }
    pid_ = spawn(std::move(argv), environment_with(env), log.get(), log.get());
    try {
        wait_until_serving();
    } catch (...) {
        // Also resets pid_, so start() may be called again after a failure.
        kill();
        throw;
    }
}

void PulseDaemon::wait_until_serving() {
    const auto deadline = Clock::now() + START_LIMIT;
    const std::string path = socket_path().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence ">=": with the 108 bytes of Linux, the longest path
    // has 107 characters.
    if (path.size() >= sizeof address.sun_path) {
        fail("socket path too long");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (true) {
        int status = 0;
        // Tested before each probe, so a daemon that dies at start is reported at once with its
        // log and not after the whole limit.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped here and its number may be reused, so kill() must no
            // longer signal it.
            pid_ = -1;
            fail("daemon exited at start:\n" + read_file(runtime_dir_ / "daemon.log"));
        }
        // Each attempt uses a new socket, which closes at the end of the round; the daemon sees a
        // client that connects and leaves.
        Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe.get() >= 0 &&
            ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return;
        }
        if (Clock::now() >= deadline) {
            fail("daemon not serving in time:\n" + read_file(runtime_dir_ / "daemon.log"));
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Does nothing without a daemon, so it may be called repeatedly. SIGKILL also ends a frozen
// daemon. pid_ is cleared only after the wait, when the process is really gone.
void PulseDaemon::kill() {
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// running() stays true while frozen. The socket remains in place, so clients wait for an answer
// until their limit instead of being refused.
void PulseDaemon::freeze() {
    if (running()) {
        ::kill(pid_, SIGSTOP);
    }
}

void PulseDaemon::thaw() {
    if (running()) {
        ::kill(pid_, SIGCONT);
    }
}

PulseDaemon::Finished PulseDaemon::run_client(const std::vector<std::string>& argv,
                                              std::chrono::milliseconds limit) const {
    std::array<int, 2> out{};
    std::array<int, 2> err{};
    if (::pipe2(out.data(), O_CLOEXEC) < 0) {
        fail_errno("pipe");
    }
    Fd out_read(out[0]);
    Fd out_write(out[1]);
    if (::pipe2(err.data(), O_CLOEXEC) < 0) {
        fail_errno("pipe");
    }
    Fd err_read(err[0]);
    Fd err_write(err[1]);

    const pid_t pid = spawn(argv, environment_with(environment()), out_write.get(), err_write.get());
    // The child has its own copies. If the parent kept these write ends open, the pipes would
    // never report end of file and the loop would last until the deadline.
    out_write.reset();
    err_write.reset();

    const auto deadline = Clock::now() + limit;
    Finished finished;
    // Both streams are watched together: reading them in turn could leave the client stuck on a
    // full pipe that nobody empties.
    std::array<pollfd, 2> streams{pollfd{out_read.get(), POLLIN, 0}, pollfd{err_read.get(), POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than one millisecond left counts as expired. This also
        // keeps a negative timeout, which means no limit, away from poll.
        if (left.count() <= 0) {
            break;
        }
        if (::poll(streams.data(), streams.size(), static_cast<int>(left.count())) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < streams.size(); ++i) {
            // A finished stream has descriptor -1, which poll ignores.
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            std::array<char, 4096> buffer{};
            // Also reached on a hang-up: remaining data is delivered first, and a read of 0 then
            // ends the stream.
            const ssize_t got = ::read(streams[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                (i == 0 ? finished.output : finished.errors)
                    .append(buffer.data(), static_cast<std::size_t>(got));
            } else {
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    // After a timeout the deadline has passed, so a client that is still running is killed at
    // once. One that closed its streams early has the rest of the time to exit.
    finished.status = reap(pid, deadline);
    return finished;
}

std::string PulseDaemon::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Finished finished = run_client(argv, COMMAND_LIMIT);
    std::string command = "pactl";
    for (const std::string& argument : arguments) {
        command += " " + argument;
    }
    // Must come before the wait macros, which need a status to look at.
    if (!finished.status) {
        fail(command + ": no answer in time");
    }
    if (!WIFEXITED(*finished.status) || WEXITSTATUS(*finished.status) != 0) {
        fail(command + ": " + finished.errors + "daemon log:\n" +
             read_file(runtime_dir_ / "daemon.log"));
    }
    return finished.output;
}

// parec records until it is stopped, so `duration` serves as the limit and being killed is the
// normal end; the status is therefore not looked at. One second gives at most about 32000 bytes
// (16000 samples of 2 bytes), less the time parec needs to start. A parec that fails shows up as
// short or empty output.
std::string PulseDaemon::record(const std::string& source, std::chrono::milliseconds duration) const {
    return run_client({"parec", "--device=" + source, "--raw", "--format=s16le", "--rate=16000",
                       "--channels=1", "--latency-msec=20"},
                      duration)
        .output;
}

void PulseDaemon::set_sink_mute(const std::string& sink, bool muted) const {
    pactl({"set-sink-mute", sink, muted ? "1" : "0"});
}

void PulseDaemon::set_all_sinks_mute(bool muted) const {
    for (const std::string& sink : sinks_) {
        set_sink_mute(sink, muted);
    }
}

void PulseDaemon::add_sink(const std::string& name) {
    check_name(name);
    // Comes before the list is changed: if pactl throws, sinks_ still matches the daemon.
    pactl({"load-module", "module-null-sink", "sink_name=" + name});
    sinks_.push_back(name);
}

void PulseDaemon::remove_sink(const std::string& name) {
    unload_module_with("module-null-sink", "sink_name=" + name);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), name), sinks_.end());
}

// Finds the module by name and one exact argument, then unloads it by index. For
// "23<TAB>module-null-sink<TAB>sink_name=a" and the argument "sink_name=a" it unloads 23. Only the
// first match is removed, and having none is an error.
void PulseDaemon::unload_module_with(const std::string& module, const std::string& argument) {
    // Lines of "index<TAB>module<TAB>arguments".
    std::istringstream lines(pactl({"list", "short", "modules"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index;
        std::string name;
        std::string arguments;
        std::getline(fields, index, '\t');
        std::getline(fields, name, '\t');
        std::getline(fields, arguments);
        if (name != module) {
            continue;
        }
        std::istringstream words(arguments);
        std::string word;
        while (words >> word) {
            // Compares whole words, so "sink_name=a" does not match "sink_name=ab".
            if (word == argument) {
                pactl({"unload-module", index});
                return;
            }
        }
    }
    fail("no " + module + " with " + argument);
}

// Shared by start(), which passes the text as one --load option, and add_pipe_source(), which
// splits it at whitespace; the directory path must therefore contain none.
std::string PulseDaemon::pipe_source_arguments(const std::string& name) const {
    return "module-pipe-source source_name=" + name + " file=" +
           (runtime_dir_ / (name + ".fifo")).string() + " format=s16le rate=16000 channels=1";
}

void PulseDaemon::add_pipe_source(const std::string& name, std::vector<std::uint8_t> pcm,
                                  AfterEnd after_end) {
    check_name(name);
    // Checked before pactl runs, so a duplicate name leaves the daemon and the existing writer
    // untouched.
    if (pipe_sources_.count(name) != 0) {
        fail("pipe source exists: " + name);
    }
    // The module makes the pipe itself and refuses one that exists.
    const std::filesystem::path fifo = runtime_dir_ / (name + ".fifo");
    std::istringstream words(pipe_source_arguments(name));
    std::vector<std::string> arguments = {"load-module"};
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    pactl(arguments);
    // The writer starts after the module has made the fifo. When pactl throws, nothing is
    // remembered and start() will not try to load the source.
    pipe_sources_.emplace(name, std::make_unique<PacedWriter>(fifo, std::move(pcm), after_end));
}

void PulseDaemon::remove_pipe_source(const std::string& name) {
    unload_module_with("module-pipe-source", "source_name=" + name);
    // Destroying the writer joins its thread. Between the unload and this line, it merely drops
    // its blocks.
    pipe_sources_.erase(name);
}

// The choice is not remembered: start() does not set it again, so repeat the call after a restart.
void PulseDaemon::set_default_source(const std::string& name) const {
    pactl({"set-default-source", name});
}

}  // namespace test_pulse

/*
 * Starts a program with posix_spawn, sends its output to two files under /tmp and polls for its
 * end. Output can therefore be read at any time, during the run or after it, without a pipe that
 * could fill up and block the child. The exit status is recorded once, when wait() reaps the
 * child, and signal(), running() and the destructor all go by that record. The files last as long
 * as the object, so output has to be read before it is destroyed.
 */
#include "child_process.hpp"

#include "time_scale.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace test_support {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = "/tmp/orvessa-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer; afterwards the
    // pattern is the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, a failed removal is ignored instead of thrown out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ChildProcess::ChildProcess(const std::string& path, const std::map<std::string, std::optional<std::string>>& env,
                           const std::vector<std::string>& args) {
    // The process id separates test programs running side by side, the counter the children of one
    // program.
    static int serial = 0;
    const std::string stem = "/tmp/orvessa-child-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // Split at the first '=', since a value may contain more: "A=b=c" gives A and "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value) merged[name] = *value;
        else merged.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    // The pointers refer into env_text, which must be complete by now: growing it later could move
    // the strings. The same holds for argv_text and argv.
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path is used as given, with no search in PATH. The call returns its error number
    // directly rather than setting errno.
    const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + path);
}

ChildProcess::~ChildProcess() {
    // No recorded status means the child has not been reaped. It is killed and then waited for, so
    // that neither a running process nor a zombie remains.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::remove(out_path_.c_str());
    std::remove(err_path_.c_str());
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3, a death by SIGKILL gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        // Tested after waitpid, so even a zero time-out looks at the child once; running() relies
        // on this.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

void ChildProcess::signal(int signo) {
    // Once the child is reaped the system may give its id to another process, so nothing is sent
    // then.
    if (!status_) ::kill(pid_, signo);
}

bool ChildProcess::running() {
    return !wait(std::chrono::milliseconds(0));
}

std::string ChildProcess::out() const {
    return slurp(out_path_);
}

std::string ChildProcess::err() const {
    return slurp(err_path_);
}

bool ChildProcess::wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    do {
        const std::string text = out();
        // Line breaks are counted, so a last line still being written does not count yet.
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace test_support

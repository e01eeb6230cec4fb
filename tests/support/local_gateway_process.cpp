/*
 * Runs the gateway as a child process whose life is tied to one object. The constructor writes the
 * token into a fresh temporary directory, spawns the program with its standard output on a pipe
 * and blocks until the first output line gives the port. After that, url() is built from the port
 * and log_lines() rereads the log file in that directory. The destructor ends the child before it
 * deletes the directory.
 */
#include "local_gateway_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

std::string local_gateway_path() { return ORVESSA_LOCAL_GATEWAY_PATH; }

LocalGatewayProcess::LocalGatewayProcess(const std::string& token, std::vector<std::string> flags) {
    std::string pattern = (std::filesystem::temp_directory_path() / "local-gateway-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
    directory_ = pattern;
    {
        // The unnamed stream closes at the end of this statement, so the token is on disk before
        // the child starts.
        std::ofstream(directory_ / "token") << token;
    }
    std::vector<std::string> args{local_gateway_path(), "--token-file=" + (directory_ / "token").string(),
                                  "--log=" + (directory_ / "log").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    // These pointers refer into `args`, which must stay unchanged until the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held this write end, a dead child would never show as end of file.
    close(fds[1]);
    stdout_fd_ = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start local_gateway");

    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd pfd{stdout_fd_, POLLIN, 0};
        if (poll(&pfd, 1, 10000) <= 0) throw std::runtime_error("local_gateway did not report its port");
        char buffer[64];
        const ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
        if (n <= 0) throw std::runtime_error("local_gateway ended before reporting its port");
        line.append(buffer, static_cast<std::size_t>(n));
    }
    // stoi stops at the newline: "40123\n" gives 40123.
    port_ = static_cast<unsigned short>(std::stoi(line));
}

LocalGatewayProcess::~LocalGatewayProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Waits for the exit, so the child no longer uses the directory removed below.
        waitpid(pid_, &status, 0);
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string LocalGatewayProcess::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/v1/translate"; }

std::vector<std::string> LocalGatewayProcess::log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(directory_ / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace test_support

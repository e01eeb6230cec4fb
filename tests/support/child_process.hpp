// Runs one of the program's executables for a test: its own environment,
// standard output and error captured, a bounded wait, signals.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
public:
    // Starts `path` with the current environment changed by `env`: a value
    // sets the variable, std::nullopt removes it.
    ChildProcess(const std::string& path, const std::map<std::string, std::optional<std::string>>& env,
                 const std::vector<std::string>& args = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for the exit; the exit status, 128 + signal, or nothing on time-out.
    // Time limits here are stretched in the slow builds (time_scale.hpp).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int signo);
    bool running();
    pid_t pid() const { return pid_; }

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far

    // Waits until standard output holds `lines` lines; false on time-out.
    bool wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_;
    std::string err_path_;
};

// A fresh empty directory under /tmp, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace test_support

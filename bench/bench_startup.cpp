// bench_startup: how long the console entry takes from exec to accepting
// connections, and what its memory is made of while it idles.
//
// Each run forks, execs the program with LOCAL_TRANSLATOR_NO_OPEN=1, a
// session token and a port picked here, and tries a loopback connect every
// 200 us until one succeeds. The last run then idles for a second, and the
// program's resident memory and threads are read (process_figures.hpp; on
// Linux with --detail also the resident bytes of every mapping, summed per
// library, heap, stacks and other anonymous memory). The program is ended
// with SIGINT after each run.
//
// Usage: bench_startup PROGRAM [runs] [--detail]   (default 20 runs)
// Prints key=value lines: start_median_ms, start_min_ms, start_max_ms,
// idle_rss_kb, threads; --detail adds the breakdown.
#include "process_figures.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool connects(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

pid_t launch(const char* program, unsigned short port) {
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string port_text = std::to_string(port);
        ::setenv("LOCAL_TRANSLATOR_NO_OPEN", "1", 1);
        ::setenv("LOCAL_TRANSLATOR_PORT", port_text.c_str(), 1);
        ::setenv("LOCAL_TRANSLATOR_SESSION_TOKEN", "benchBENCHbenchBENCHbenchBENCHbenchBENCH123", 1);
        if (std::getenv("BENCH_STARTUP_VERBOSE") == nullptr) {
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
        }
        ::execl(program, program, static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    return child;
}

void finish(pid_t child) {
    ::kill(child, SIGINT);
    const auto give_up = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > give_up) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_startup PROGRAM [runs] [--detail]\n");
        return 2;
    }
    const char* program = argv[1];
    int runs = 20;
    bool detail = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--detail") == 0) detail = true;
        else runs = std::max(1, std::atoi(argv[i]));
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const unsigned short port = free_port();
        const auto began = Clock::now();
        const pid_t child = launch(program, port);
        bool up = false;
        while (Clock::now() - began < std::chrono::seconds(10)) {
            if (connects(port)) {
                up = true;
                break;
            }
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        if (!up) {
            std::fprintf(stderr, "bench_startup: %s did not accept connections\n", program);
            finish(child);
            return 1;
        }
        times.push_back(ms);
        if (run == runs - 1) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::printf("idle_rss_kb=%ld\nthreads=%ld\n", resident_kb(child), thread_count(child));
            if (detail) print_memory_detail(child);
        }
        finish(child);
    }
    std::sort(times.begin(), times.end());
    std::printf("start_median_ms=%.1f\nstart_min_ms=%.1f\nstart_max_ms=%.1f\nruns=%d\n", times[times.size() / 2],
                times.front(), times.back(), runs);
    return 0;
}

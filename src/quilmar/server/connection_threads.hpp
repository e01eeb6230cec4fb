// ConnectionThreads: the threads that serve the local control server's
// connections. Every connection is served at once on a thread of its own for
// as long as it lives (a feed holds its thread for hours). A thread whose
// connection has ended waits for the next one instead of ending; idle threads
// beyond a few end after a while. A connection that finds no idle thread gets
// a new one, made by a starter thread of its own, so the accept loop never
// waits for a thread to be made and neither does a connection that an idle
// or finishing thread can take. A thread that cannot be made costs only the
// connection it was made for: it is closed with a diagnostic line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quilmar::server {

// Starts `body` on a new detached thread; throws (std::system_error) when
// the thread cannot be made.
using ThreadStarter = std::function<void(std::function<void()> body)>;

void start_detached_thread(std::function<void()> body);

class ConnectionThreads {
public:
    // One connection's work; dropping it unrun closes the connection.
    using Job = std::function<void()>;

    static constexpr std::size_t KEEP_IDLE = 4;
    static constexpr std::chrono::seconds IDLE_TIMEOUT{30};

    explicit ConnectionThreads(ThreadStarter start_thread = start_detached_thread,
                               std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT);
    ~ConnectionThreads();  // stop()
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Runs the job at once on a thread of its own. Never waits for a thread
    // to be made.
    void run(Job job);
    // Idle threads and the starter end; busy threads end with their job.
    void stop();

    struct Counts {
        std::size_t idle = 0;     // threads waiting for a connection
        std::size_t threads = 0;  // connection threads alive
    };
    Counts counts() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quilmar::server

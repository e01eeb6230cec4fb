// ConnectionThreads: the threads that accept and serve the local control
// server's connections. Every connection is served at once on a thread of its
// own for as long as it lives (a feed holds its thread for hours). Threads
// take turns at the listening socket: a thread with nothing to serve waits
// in accept and serves what it accepts itself, so a request passes from one
// thread to another nowhere. A thread whose connection has ended goes back to
// accepting, unless a few already wait there; then it ends.
// When the last accepting thread takes a connection, the serving loop (the
// thread that called serve()) makes another at once, so that the next
// connection never waits for the one before it. Should no thread be made,
// the serving loop accepts itself and tries a thread per connection; a
// connection that no thread can be made for is closed with a diagnostic line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace quilmar::server {

// Starts `body` on a new detached thread; throws (std::system_error) when
// the thread cannot be made.
using ThreadStarter = std::function<void(std::function<void()> body)>;

void start_detached_thread(std::function<void()> body);

class ConnectionThreads {
public:
    // One connection's work; dropping it unrun closes the connection.
    using Job = std::function<void()>;
    // Waits for the next connection (may run on several threads at once).
    // An empty job: accepting failed, try again. Nothing: the listening
    // socket is gone.
    using Accept = std::function<std::optional<Job>()>;

    // Threads that may wait in accept with nothing to serve.
    static constexpr std::size_t KEEP_IDLE = 4;

    explicit ConnectionThreads(Accept accept, ThreadStarter start_thread = start_detached_thread);
    ~ConnectionThreads();  // stop()
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // The serving loop, on the calling thread, until stop() or until the
    // listening socket is gone. After stop(), it returns once no thread
    // waits in accept.
    void serve();
    // No thread accepts again once it returns from accept; the caller wakes
    // those waiting there (see in_accept()). Busy threads end with their job.
    void stop();

    struct Counts {
        std::size_t idle = 0;         // connection threads waiting in accept
        std::size_t threads = 0;      // connection threads alive
        bool loop_in_accept = false;  // the serving loop waits in accept
    };
    Counts counts() const;
    // After stop(): waits up to `limit` until no thread waits in accept and
    // serve() has returned (or was never called); true when so.
    bool wait_until_done_accepting(std::chrono::milliseconds limit) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quilmar::server

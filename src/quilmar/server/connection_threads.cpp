#include "quilmar/server/connection_threads.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace quilmar::server {

void start_detached_thread(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

namespace {

void run_job(ConnectionThreads::Job& job) {
    try {
        job();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "local-control: connection failed: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "local-control: connection failed\n");
    }
    job = nullptr;  // closes the connection now, not when the next one comes
}

}  // namespace

struct ConnectionThreads::Shared {
    Accept accept;
    ThreadStarter start_thread;

    mutable std::mutex mutex;
    // Told when the serving loop may have something to do (no thread
    // accepting or on its way there, or stop) and when accepting ends.
    mutable std::condition_variable changed;
    std::size_t accepting = 0;  // connection threads waiting in accept
    std::size_t starting = 0;   // threads made to accept, not there yet
    std::size_t threads = 0;
    bool loop_in_accept = false;
    bool serving = false;
    bool stopped = false;
    bool gone = false;  // the listening socket is gone

    bool ended() const { return stopped || gone; }

    // A connection thread: serves its job, then accepts and serves what it
    // accepts, until a few others already wait in accept or serving ends.
    static void run_thread(const std::shared_ptr<Shared>& shared, Job job, bool spare) {
        std::unique_lock lock(shared->mutex);
        if (spare) --shared->starting;
        for (;;) {
            if (job) {
                lock.unlock();
                run_job(job);
                lock.lock();
            }
            if (shared->ended() || shared->accepting >= KEEP_IDLE) break;
            ++shared->accepting;
            lock.unlock();
            std::optional<Job> next = shared->accept();
            lock.lock();
            --shared->accepting;
            if (!next) shared->gone = true;
            if (shared->ended()) {
                if (next) job = std::move(*next);  // dropped below: the connection closes
                break;
            }
            // The last one out of accept: the serving loop makes another.
            if (shared->accepting + shared->starting == 0) shared->changed.notify_all();
            job = std::move(*next);
        }
        --shared->threads;
        if (shared->ended()) shared->changed.notify_all();
        lock.unlock();
        job = nullptr;
    }

    // Starts a connection thread; false, and why, when it cannot be made.
    static bool start(const std::shared_ptr<Shared>& shared, Job job, bool spare, std::string& why) {
        try {
            shared->start_thread(
                [shared, job = std::move(job), spare]() mutable { run_thread(shared, std::move(job), spare); });
            return true;
        } catch (const std::exception& failure) {
            why = failure.what();
            return false;
        }
    }
};

ConnectionThreads::ConnectionThreads(Accept accept, ThreadStarter start_thread)
    : shared_(std::make_shared<Shared>()) {
    shared_->accept = std::move(accept);
    shared_->start_thread = std::move(start_thread);
}

ConnectionThreads::~ConnectionThreads() {
    stop();
}

void ConnectionThreads::serve() {
    const std::shared_ptr<Shared> shared = shared_;
    std::unique_lock lock(shared->mutex);
    if (shared->ended()) return;
    shared->serving = true;
    while (!shared->ended()) {
        if (shared->accepting + shared->starting > 0) {
            shared->changed.wait(lock);
            continue;
        }
        // No thread accepts and none is on its way there: make one.
        ++shared->starting;
        ++shared->threads;
        lock.unlock();
        std::string why;
        const bool made = Shared::start(shared, Job{}, true, why);
        lock.lock();
        if (made) continue;
        --shared->starting;
        --shared->threads;

        // None could be made: accept here, and try a thread per connection.
        shared->loop_in_accept = true;
        lock.unlock();
        std::optional<Job> next = shared->accept();
        lock.lock();
        shared->loop_in_accept = false;
        if (!next) shared->gone = true;
        if (shared->ended() || !*next) continue;
        ++shared->threads;
        lock.unlock();
        if (!Shared::start(shared, std::move(*next), false, why)) {
            next.reset();  // closes the connection
            std::fprintf(stderr, "local-control: connection closed, no thread to serve it: %s\n", why.c_str());
            lock.lock();
            --shared->threads;
        } else {
            lock.lock();
        }
    }
    // Returns only when no thread waits in accept any more (the caller of
    // stop() wakes them), so the listening socket may then be closed.
    if (shared->stopped) shared->changed.wait(lock, [&] { return shared->accepting == 0; });
    shared->serving = false;
    shared->changed.notify_all();
}

void ConnectionThreads::stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    shared_->changed.notify_all();
}

ConnectionThreads::Counts ConnectionThreads::counts() const {
    std::lock_guard lock(shared_->mutex);
    return Counts{shared_->accepting, shared_->threads, shared_->loop_in_accept};
}

bool ConnectionThreads::wait_until_done_accepting(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] {
        return shared_->accepting == 0 && !shared_->loop_in_accept && !shared_->serving;
    });
}

}  // namespace quilmar::server

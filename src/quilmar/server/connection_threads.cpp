#include "quilmar/server/connection_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quilmar::server {

void start_detached_thread(std::function<void()> body) {
    std::thread(std::move(body)).detach();
}

namespace {

// An idle connection thread, waiting on its own for the next job.
struct IdleThread {
    std::condition_variable wake;
    ConnectionThreads::Job job;
    bool has_job = false;
};
using IdleSlot = std::shared_ptr<IdleThread>;  // kept alive by whoever wakes it, too

void report(const char* what) {
    std::fprintf(stderr, "local-control: connection closed, no thread to serve it: %s\n", what);
}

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
    ThreadStarter start_thread;
    std::chrono::milliseconds idle_timeout;

    mutable std::mutex mutex;
    std::vector<IdleSlot> idle;  // the last to finish is woken first
    std::deque<Job> unstarted;      // jobs whose thread is still to be made
    std::condition_variable starter_wake;
    bool starter_running = false;
    bool stopped = false;
    std::size_t threads = 0;

    // Takes the next job for a thread whose job has ended: one waiting for a
    // thread, else one handed over while idle. False: the thread ends.
    bool next_job(const IdleSlot& self, Job& job) {
        std::unique_lock lock(mutex);
        if (!unstarted.empty() && !stopped) {
            job = std::move(unstarted.front());
            unstarted.pop_front();
            return true;
        }
        if (!stopped) {
            self->has_job = false;
            idle.push_back(self);
            for (;;) {
                self->wake.wait_for(lock, idle_timeout, [&] { return self->has_job || stopped; });
                if (self->has_job) {  // whoever handed it over took us off the idle list
                    job = std::move(self->job);
                    return true;
                }
                if (stopped || idle.size() > KEEP_IDLE) break;
            }
            idle.erase(std::find(idle.begin(), idle.end(), self));
        }
        --threads;
        return false;
    }

    static void serve(const std::shared_ptr<Shared>& shared, Job job) {
        const auto self = std::make_shared<IdleThread>();
        do {
            run_job(job);
        } while (shared->next_job(self, job));
    }

    // Makes one thread for every job that found no idle thread, one at a time,
    // so that the accept loop goes on accepting meanwhile.
    static void starter(const std::shared_ptr<Shared>& shared) {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->starter_wake.wait(lock, [&] { return !shared->unstarted.empty() || shared->stopped; });
            if (shared->unstarted.empty()) break;
            Job job = std::move(shared->unstarted.front());
            shared->unstarted.pop_front();
            ++shared->threads;
            lock.unlock();
            bool started = true;
            try {
                shared->start_thread([shared, job]() mutable { serve(shared, std::move(job)); });
            } catch (const std::exception& failure) {
                started = false;
                report(failure.what());
            }
            job = nullptr;  // after a failed start, this closes the connection
            lock.lock();
            if (!started) --shared->threads;
        }
        shared->starter_running = false;
    }
};

ConnectionThreads::ConnectionThreads(ThreadStarter start_thread, std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
    shared_->start_thread = std::move(start_thread);
    shared_->idle_timeout = idle_timeout;
}

ConnectionThreads::~ConnectionThreads() {
    stop();
}

void ConnectionThreads::run(Job job) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->idle.empty()) {
        const IdleSlot thread = std::move(shared_->idle.back());
        shared_->idle.pop_back();
        thread->job = std::move(job);
        thread->has_job = true;
        lock.unlock();  // the woken thread need not wait for our lock
        thread->wake.notify_one();
        return;
    }
    shared_->unstarted.push_back(std::move(job));
    if (shared_->starter_running) {
        shared_->starter_wake.notify_one();
        return;
    }
    // The starter is made once and stays; should that fail, the job that
    // needed it is closed and the next one tries again.
    shared_->starter_running = true;
    lock.unlock();
    try {
        shared_->start_thread([shared = shared_] { Shared::starter(shared); });
    } catch (const std::exception& failure) {
        lock.lock();
        shared_->starter_running = false;
        Job dropped;
        if (!shared_->unstarted.empty()) {
            dropped = std::move(shared_->unstarted.back());
            shared_->unstarted.pop_back();
        }
        lock.unlock();
        report(failure.what());
    }
}

void ConnectionThreads::stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    for (const IdleSlot& thread : shared_->idle) thread->wake.notify_one();
    shared_->starter_wake.notify_all();
}

ConnectionThreads::Counts ConnectionThreads::counts() const {
    std::lock_guard lock(shared_->mutex);
    return Counts{shared_->idle.size(), shared_->threads};
}

}  // namespace quilmar::server

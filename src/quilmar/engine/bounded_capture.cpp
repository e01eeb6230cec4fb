#include "quilmar/engine/bounded_capture.hpp"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quilmar {
namespace {

// One call handed to a thread of its own, waited for up to the bound.
class Errand {
public:
    // Runs `call` on a new thread; true when it returned within `bound`
    // (its failure, if any, is rethrown here). The thread holds what `call`
    // holds until it returns, however long that is.
    static bool run(std::function<void()> call, std::chrono::milliseconds bound) {
        auto errand = std::make_shared<Errand>();
        std::thread([errand, call = std::move(call)]() mutable {
            std::exception_ptr failure;
            try {
                call();
            } catch (...) {
                failure = std::current_exception();
            }
            call = nullptr;  // what it held goes here, on this thread
            {
                std::lock_guard guard(errand->mutex_);
                errand->done_ = true;
                errand->failure_ = failure;
            }
            errand->ended_.notify_all();
        }).detach();
        std::unique_lock lock(errand->mutex_);
        if (!errand->ended_.wait_for(lock, bound, [&] { return errand->done_; })) return false;
        if (errand->failure_) std::rethrow_exception(errand->failure_);
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::exception_ptr failure_;
};

class BoundedStream final : public CaptureStream {
public:
    BoundedStream(std::unique_ptr<CaptureStream> inner, std::chrono::milliseconds bound)
        : inner_(std::move(inner)), bound_(bound) {}

    ~BoundedStream() override {
        if (!inner_) return;  // abandoned: the thread of its stop closes it
        try {
            Errand::run([inner = std::move(inner_)]() mutable { inner.reset(); }, bound_);
        } catch (...) {
            // A close has nothing to report.
        }
    }
    BoundedStream(const BoundedStream&) = delete;
    BoundedStream& operator=(const BoundedStream&) = delete;

    void start() override {
        if (inner_) inner_->start();
    }
    ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
        if (!inner_) return ReadResult::gone;
        return inner_->read(block, deadline);
    }
    void stop() override {
        if (!inner_) return;
        // The thread shares the stream; abandoned, it is closed there once
        // its stop returns, if ever.
        if (!Errand::run([held = inner_] { held->stop(); }, bound_)) inner_.reset();
    }

private:
    std::shared_ptr<CaptureStream> inner_;
    std::chrono::milliseconds bound_;
};

class BoundedDevice final : public CaptureDevice {
public:
    BoundedDevice(std::shared_ptr<CaptureDevice> device, std::chrono::milliseconds bound)
        : device_(std::move(device)), bound_(bound) {}

    void ensure_access() override { device_->ensure_access(); }
    std::unique_ptr<CaptureStream> open(long long device_index) override {
        return std::make_unique<BoundedStream>(device_->open(device_index), bound_);
    }

private:
    std::shared_ptr<CaptureDevice> device_;
    std::chrono::milliseconds bound_;
};

}  // namespace

std::shared_ptr<CaptureDevice> bounded_capture(std::shared_ptr<CaptureDevice> device, std::chrono::milliseconds bound) {
    return std::make_shared<BoundedDevice>(std::move(device), bound);
}

}  // namespace quilmar

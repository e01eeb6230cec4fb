// PortAudio made ready once for the whole process. Its host-API probing (ALSA
// opens every configured device and loads its plugins) takes a tenth of a
// second or more, so it runs on a thread of its own from start-up on while
// the server starts listening; whatever uses PortAudio waits for ready()
// first. The ALSA and JACK chatter of the probing is kept off the terminal.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quilmar {

class AudioLibrary {
public:
    // Starts making PortAudio ready. Should that fail, `on_failure` gets the
    // message on the probing thread (the process ends there); ready() throws it.
    explicit AudioLibrary(std::function<void(const std::string& message)> on_failure = {});
    ~AudioLibrary();  // waits for the probing, then shuts PortAudio down
    AudioLibrary(const AudioLibrary&) = delete;
    AudioLibrary& operator=(const AudioLibrary&) = delete;

    // Waits until PortAudio is ready; throws std::runtime_error when it cannot start.
    void ready() const;
    // Waits (ten seconds at most) until the probing has ended, whatever its result.
    void settle() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable settled_;
    bool done_ = false;
    std::optional<std::string> failure_;
    std::thread probing_;
};

}  // namespace quilmar

// PortAudio made ready for the whole process. Its host-API probing (ALSA
// opens every configured device and loads its plugins) takes a tenth of a
// second or more, so it runs on a thread of its own from start-up on while
// the server starts listening; whatever uses PortAudio waits for ready()
// first. The ALSA and JACK chatter of the probing is kept off the terminal.
//
// PortAudio reads the devices once, when it is initialised; a microphone
// plugged in later is not among them. The device list is therefore read
// anew on request (PortAudio terminated and initialised again), but only
// while nothing uses PortAudio: no stream is open (a stream holds a Use
// from its opening to its close, also when it was abandoned) and no list is
// being read. A replug can give a device another index, so the list names
// every device by an id of its own, kept for the life of the process for the
// same device (its name and host API): at start-up the id is PortAudio's
// index; a device seen later gets a new id; a device that went away and came
// back gets its old one. A choice whose device is gone opens nothing.
//
// Where a sound server runs (PulseAudio, or PipeWire through its PulseAudio
// interface) the inputs are its microphones under their descriptions, as the
// desktop shows them, each named by an id of the same kind (the server's
// source name being its identity); PortAudio's "pulse" and "default" devices,
// which only follow the server's default, are then not listed as inputs.
#pragma once

#include "quilmar/engine/pulse_capture.hpp"
#include "quilmar/server/device_list.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

    // While a Use lives, PortAudio is not made anew: its device indexes stay
    // valid. Movable; the last owner ends it, on any thread.
    class Use {
    public:
        Use() = default;
        explicit Use(AudioLibrary& library) : library_(&library) {}
        Use(Use&& other) noexcept : library_(other.library_) { other.library_ = nullptr; }
        Use& operator=(Use&& other) noexcept;
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        AudioLibrary* library_ = nullptr;
    };
    // Waits for ready() (and throws as it does), then holds PortAudio.
    Use use();

    // The devices. With `fresh`, PortAudio reads them anew first when nothing
    // uses it (else the list stays as it was read last). Throws
    // std::runtime_error when they can't be read.
    server::DeviceList devices(bool fresh);
    // PortAudio's index of the device with this id, under a Use; nothing
    // when no such device is there now.
    std::optional<int> index_of(long long id) const;
    // The sound server's name of the source with this id, when the id is one
    // of its microphones as last listed.
    std::optional<std::string> source_of(long long id) const;

    // How long the sound server may take to list its microphones.
    static constexpr std::chrono::seconds SOURCES_WAIT{2};

private:
    void reinitialise(std::unique_lock<std::mutex>& lock);
    // Under the mutex: ids for PortAudio's devices, for the server's sources.
    void name_devices();
    long long id_for(const std::string& identity, long long first_naming_id);
    void name_sources(const std::optional<pulse::Sources>& sources);

    mutable std::mutex mutex_;
    mutable std::condition_variable settled_;
    bool done_ = false;
    bool initialised_ = false;
    bool refreshing_ = false;
    int uses_ = 0;
    std::optional<std::string> failure_;
    // Ids: every device ever seen, by its identity, and PortAudio's index
    // of each id now.
    std::map<std::string, long long> ids_;
    long long next_id_ = 0;
    std::vector<long long> id_at_index_;
    std::optional<pulse::Sources> sources_;       // as last listed
    std::map<long long, std::string> source_of_;  // id → source name, as last listed
    std::thread probing_;
};

}  // namespace quilmar

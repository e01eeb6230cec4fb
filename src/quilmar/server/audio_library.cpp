#include "quilmar/server/audio_library.hpp"

#include <portaudio.h>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include <chrono>
#include <stdexcept>

namespace quilmar {
namespace {

#if defined(__linux__)
// ALSA and JACK report their probing failures (no card, no JACK server)
// through handlers of their own; quiet ones keep them off standard error
// without touching the process's file descriptors, which other threads use
// meanwhile. Both libraries come with PortAudio; one that is missing is
// simply not quieted.
extern "C" {
using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using JackMessageHandler = void (*)(const char*);
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}
}

void set_alsa_handler(AlsaErrorHandler handler) {
    using Setter = int (*)(AlsaErrorHandler);
    if (auto set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) set(handler);
}

void quiet_jack_messages() {
    using Setter = void (*)(JackMessageHandler);
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, name))) set(quiet_jack);
    }
}
#endif

PaError initialize_quietly() {
#if defined(__linux__)
    set_alsa_handler(quiet_alsa);
    quiet_jack_messages();
    const PaError result = Pa_Initialize();
    set_alsa_handler(nullptr);  // ALSA's own handler again
    return result;
#else
    return Pa_Initialize();
#endif
}

}  // namespace

AudioLibrary::AudioLibrary(std::function<void(const std::string& message)> on_failure) {
    probing_ = std::thread([this, on_failure = std::move(on_failure)] {
        const PaError result = initialize_quietly();
        std::optional<std::string> failure;
        if (result != paNoError) failure = std::string("音频库无法启动：") + Pa_GetErrorText(result);
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            failure_ = failure;
        }
        settled_.notify_all();
        if (failure && on_failure) on_failure(*failure);
    });
}

AudioLibrary::~AudioLibrary() {
    if (probing_.joinable()) probing_.join();
    if (!failure_) Pa_Terminate();
}

void AudioLibrary::ready() const {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return done_; });
    if (failure_) throw std::runtime_error(*failure_);
}

void AudioLibrary::settle() const {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
}

}  // namespace quilmar

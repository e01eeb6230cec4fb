#include "quilmar/server/audio_library.hpp"

#include <portaudio.h>

#if defined(__linux__)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>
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

std::string failure_text(PaError result) {
    return std::string("音频库无法启动：") + Pa_GetErrorText(result);
}

}  // namespace

AudioLibrary::AudioLibrary(std::function<void(const std::string& message)> on_failure) {
    probing_ = std::thread([this, on_failure = std::move(on_failure)] {
        const PaError result = initialize_quietly();
        const auto sources = pulse::list_sources(SOURCES_WAIT);
        std::optional<std::string> failure;
        if (result != paNoError) failure = failure_text(result);
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            initialised_ = !failure;
            failure_ = failure;
            if (initialised_) name_devices();
            name_sources(sources);
        }
        settled_.notify_all();
        if (failure && on_failure) on_failure(*failure);
    });
}

AudioLibrary::~AudioLibrary() {
    if (probing_.joinable()) probing_.join();
    if (initialised_) Pa_Terminate();
}

void AudioLibrary::ready() const {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return done_ && !refreshing_; });
    if (!initialised_) throw std::runtime_error(failure_.value_or(failure_text(paNotInitialized)));
}

void AudioLibrary::settle() const {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, std::chrono::seconds(10), [this] { return done_ && !refreshing_; });
}

AudioLibrary::Use& AudioLibrary::Use::operator=(Use&& other) noexcept {
    if (this != &other) {
        Use ended(std::move(*this));
        library_ = other.library_;
        other.library_ = nullptr;
    }
    return *this;
}

AudioLibrary::Use::~Use() {
    if (!library_) return;
    std::lock_guard lock(library_->mutex_);
    --library_->uses_;
}

AudioLibrary::Use AudioLibrary::use() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return done_ && !refreshing_; });
    if (!initialised_) throw std::runtime_error(failure_.value_or(failure_text(paNotInitialized)));
    ++uses_;
    return Use(*this);
}

void AudioLibrary::reinitialise(std::unique_lock<std::mutex>& lock) {
    refreshing_ = true;
    const bool was_initialised = initialised_;
    lock.unlock();
    if (was_initialised) Pa_Terminate();
    const PaError result = initialize_quietly();
    lock.lock();
    refreshing_ = false;
    initialised_ = result == paNoError;
    if (initialised_) {
        failure_.reset();
        name_devices();
    } else {
        failure_ = failure_text(result);
        id_at_index_.clear();
    }
    settled_.notify_all();
}

void AudioLibrary::name_devices() {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    id_at_index_.assign(count > 0 ? static_cast<std::size_t>(count) : 0, -1);
    const bool first_naming = ids_.empty();
    std::map<std::string, int> seen;
    for (PaDeviceIndex index = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr) continue;
        const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
        // The same name twice under one host API (two microphones of one
        // model): told apart by their order.
        std::string identity = std::string(host != nullptr && host->name ? host->name : "") + '\x1f' +
                               (info->name ? info->name : "");
        identity += '\x1f' + std::to_string(seen[identity]++);
        id_at_index_[static_cast<std::size_t>(index)] = id_for(identity, first_naming ? index : next_id_);
    }
}

long long AudioLibrary::id_for(const std::string& identity, long long first_naming_id) {
    auto [found, added] = ids_.try_emplace(identity, first_naming_id);
    if (added) next_id_ = std::max(next_id_, found->second + 1);
    return found->second;
}

void AudioLibrary::name_sources(const std::optional<pulse::Sources>& sources) {
    sources_ = sources;
    source_of_.clear();
    if (!sources) return;
    for (const pulse::Source& source : sources->sources) {
        source_of_[id_for(std::string("sound server") + '\x1f' + source.name, next_id_)] = source.name;
    }
}

std::optional<std::string> AudioLibrary::source_of(long long id) const {
    std::lock_guard lock(mutex_);
    const auto found = source_of_.find(id);
    if (found == source_of_.end()) return std::nullopt;
    return found->second;
}

std::optional<int> AudioLibrary::index_of(long long id) const {
    std::lock_guard lock(mutex_);
    for (std::size_t index = 0; index < id_at_index_.size(); ++index) {
        if (id_at_index_[index] == id) return static_cast<int>(index);
    }
    return std::nullopt;
}

server::DeviceList AudioLibrary::devices(bool fresh) {
    // The server's microphones are asked for anew every time, outside the lock.
    const auto sources = pulse::list_sources(SOURCES_WAIT);
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [this] { return done_ && !refreshing_; });
    if (fresh && uses_ == 0) reinitialise(lock);
    if (!initialised_) throw std::runtime_error(failure_.value_or(failure_text(paNotInitialized)));

    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) throw std::runtime_error(Pa_GetErrorText(count));
    server::DeviceList list;
    for (PaDeviceIndex index = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info == nullptr || static_cast<std::size_t>(index) >= id_at_index_.size())
            throw std::runtime_error("device list changed while read");
        const server::ListedDevice entry{id_at_index_[static_cast<std::size_t>(index)], info->name ? info->name : ""};
        if (info->maxInputChannels > 0) list.inputs.push_back(entry);
        if (info->maxOutputChannels > 0) list.outputs.push_back(entry);
    }
    name_sources(sources);
    if (sources_) {
        list.inputs.clear();
        for (const auto& [id, name] : source_of_) {
            for (const pulse::Source& source : sources_->sources)
                if (source.name == name) list.inputs.push_back({id, source.description});
        }
    }
    const auto by_id = [](const server::ListedDevice& a, const server::ListedDevice& b) { return a.id < b.id; };
    std::sort(list.inputs.begin(), list.inputs.end(), by_id);
    std::sort(list.outputs.begin(), list.outputs.end(), by_id);
    const PaDeviceIndex default_input = Pa_GetDefaultInputDevice();
    if (sources_) {
        list.default_input = -1;
        for (const auto& [id, name] : source_of_)
            if (name == sources_->default_source) list.default_input = id;
    } else if (default_input == paNoDevice) {
        list.default_input = -1;
    } else if (default_input >= 0 && static_cast<std::size_t>(default_input) < id_at_index_.size()) {
        list.default_input = id_at_index_[static_cast<std::size_t>(default_input)];
    }
    return list;
}

}  // namespace quilmar

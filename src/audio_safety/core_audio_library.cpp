// The product's CoreAudio: the framework opened with dlopen and its
// property read looked up by name.
#include "audio_safety/mac_output_safety.hpp"

#include <stdexcept>

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace audio_safety {

namespace {

#ifndef _WIN32

constexpr const char* CORE_AUDIO_PATH = "/System/Library/Frameworks/CoreAudio.framework/CoreAudio";

// AudioObjectGetPropertyData: object id, property address, qualifier size,
// qualifier data, in/out data size, out data; returns a 32-bit status.
using GetPropertyData = std::int32_t (*)(std::uint32_t object_id, const Address* address,
                                         std::uint32_t qualifier_size, const void* qualifier,
                                         std::uint32_t* data_size, void* data);

struct LibraryCloser {
    void operator()(void* handle) const noexcept { dlclose(handle); }
};

class CoreAudioLibrary final : public PropertyReader {
public:
    CoreAudioLibrary() : handle_(dlopen(CORE_AUDIO_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) {
            throw std::runtime_error("CoreAudio cannot be opened");
        }
        void* symbol = dlsym(handle_.get(), "AudioObjectGetPropertyData");
        if (!symbol) {
            throw std::runtime_error("CoreAudio has no property read");
        }
        get_ = reinterpret_cast<GetPropertyData>(symbol);
    }

    std::int32_t get_property_data(std::uint32_t object_id, const Address& address,
                                   std::uint32_t& data_size, void* data) override {
        return get_(object_id, &address, 0, nullptr, &data_size, data);
    }

private:
    std::unique_ptr<void, LibraryCloser> handle_;
    GetPropertyData get_ = nullptr;
};

std::unique_ptr<PropertyReader> load_core_audio() {
    return std::make_unique<CoreAudioLibrary>();
}

#else

std::unique_ptr<PropertyReader> load_core_audio() {
    throw std::runtime_error("CoreAudio is not available on this system");
}

#endif

}  // namespace

CoreAudioAccess system_core_audio() {
#ifdef __APPLE__
    constexpr bool on_macos = true;
#else
    constexpr bool on_macos = false;
#endif
    return CoreAudioAccess{on_macos, load_core_audio};
}

}  // namespace audio_safety

// The macOS guard: it watches the default output device and the default
// system output device through CoreAudio's property reads, and counts a
// device as muted only when its master mute in output scope reads exactly 1.
// The CoreAudio library is loaded at the first read and kept.
#pragma once

#include "audio_safety/output_safety.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace audio_safety {

// A four-character code as CoreAudio uses it: the four ASCII characters as
// bytes, the first one most significant.
constexpr std::uint32_t fourcc(std::string_view code) {
    if (code.size() != 4) {
        throw std::invalid_argument("a four-character code has four characters");
    }
    std::uint32_t value = 0;
    for (const char c : code) {
        value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
}

// CoreAudio's property address record, field for field.
struct Address {
    std::uint32_t selector;
    std::uint32_t scope;
    std::uint32_t element;
};

// One CoreAudio property read, shaped like AudioObjectGetPropertyData
// without a qualifier: `data_size` goes in as the buffer's size (4) and
// comes back as the size the call wrote. Returns the call's status.
class PropertyReader {
public:
    virtual ~PropertyReader() = default;
    virtual std::int32_t get_property_data(std::uint32_t object_id, const Address& address,
                                           std::uint32_t& data_size, void* data) = 0;
};

// How the guard reaches CoreAudio: whether the running system is macOS, and
// how the library is loaded (throws when it cannot be).
struct CoreAudioAccess {
    bool on_macos = false;
    std::function<std::unique_ptr<PropertyReader>()> load;
};

// The running system's CoreAudio: the framework is opened with dlopen from
// its system path when `load` is called.
CoreAudioAccess system_core_audio();

class MacOutputSafety final : public OutputSafety {
public:
    MacOutputSafety();
    explicit MacOutputSafety(CoreAudioAccess access);

protected:
    OutputCheck read_outputs() override;
    const char* failure_message() const noexcept override;

private:
    // One property read of `object_id` at element 0; "glob" scope unless
    // another is given.
    std::uint32_t _get(std::uint32_t object_id, std::string_view selector,
                       std::string_view scope = "glob");
    PropertyReader& library();

    CoreAudioAccess access_;
    std::mutex load_mutex_;
    std::unique_ptr<PropertyReader> library_;  // absent until the first read, then kept
};

}  // namespace audio_safety

#include "audio_safety/mac_output_safety.hpp"

#include <algorithm>
#include <utility>

namespace audio_safety {

namespace {

constexpr const char* NOT_ON_MACOS = "防回声检查目前仅支持 macOS。";
constexpr const char* UNREADABLE = "无法确认电脑输出已静音，已阻止翻译；请检查声音设备。";
constexpr const char* NO_DEVICE = "未发现可核验的电脑声音输出，已阻止翻译。";
constexpr const char* NOT_MUTED =
    "电脑输出未静音。为防英文被麦克风再次翻译，请先将 Mac 声音静音。";
constexpr const char* CHECK_FAILED = "防回声检查失败，已阻止翻译。";

constexpr std::uint32_t SYSTEM_OBJECT = 1;
constexpr std::uint32_t MAIN_ELEMENT = 0;
constexpr std::uint32_t MUTED = 1;

}  // namespace

MacOutputSafety::MacOutputSafety() : MacOutputSafety(system_core_audio()) {}

MacOutputSafety::MacOutputSafety(CoreAudioAccess access) : access_(std::move(access)) {}

PropertyReader& MacOutputSafety::library() {
    std::lock_guard lock(load_mutex_);
    if (!library_) {
        if (!access_.load) {
            throw std::runtime_error("no CoreAudio loader");
        }
        std::unique_ptr<PropertyReader> loaded = access_.load();
        if (!loaded) {
            throw std::runtime_error("CoreAudio did not load");
        }
        library_ = std::move(loaded);
    }
    // Never replaced once set, so the reference outlives the lock.
    return *library_;
}

std::uint32_t MacOutputSafety::_get(std::uint32_t object_id, std::string_view selector,
                                    std::string_view scope) {
    if (!access_.on_macos) {
        throw OutputSafetyError(NOT_ON_MACOS);
    }
    PropertyReader& reader = library();
    const Address address{fourcc(selector), fourcc(scope), MAIN_ELEMENT};
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    const std::int32_t status = reader.get_property_data(object_id, address, size, &value);
    if (status != 0 || size != sizeof value) {
        throw OutputSafetyError(UNREADABLE);
    }
    return value;
}

OutputCheck MacOutputSafety::read_outputs() {
    const std::uint32_t output = _get(SYSTEM_OBJECT, "dOut");
    const std::uint32_t system_output = _get(SYSTEM_OBJECT, "sOut");
    if (output == 0 || system_output == 0) {
        throw OutputSafetyError(NO_DEVICE);
    }
    DeviceList devices;
    devices.emplace_back(std::min(output, system_output));
    if (output != system_output) {
        devices.emplace_back(std::max(output, system_output));
    }
    for (const DeviceId& device : devices) {
        if (_get(std::get<std::uint32_t>(device), "mute", "outp") != MUTED) {
            return OutputCheck{false, std::move(devices), NOT_MUTED};
        }
    }
    return OutputCheck{true, std::move(devices), ""};
}

const char* MacOutputSafety::failure_message() const noexcept {
    return CHECK_FAILED;
}

}  // namespace audio_safety

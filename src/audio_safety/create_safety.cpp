#include "audio_safety/output_safety.hpp"

#if defined(__APPLE__)
#include "audio_safety/mac_output_safety.hpp"
#elif defined(_WIN32)
#include "audio_safety/endpoint_output_safety.hpp"
#elif defined(__linux__)
#include "audio_safety/pulse_output_safety.hpp"
#endif

namespace audio_safety {

std::unique_ptr<OutputSafety> create_safety() {
#if defined(__APPLE__)
    return std::make_unique<MacOutputSafety>();
#elif defined(_WIN32)
    return std::make_unique<WindowsOutputSafety>();
#elif defined(__linux__)
    return std::make_unique<PulseOutputSafety>();
#else
    throw OutputSafetyError("此电脑系统暂不支持防回声保护。");
#endif
}

}  // namespace audio_safety

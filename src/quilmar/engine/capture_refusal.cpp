#include "quilmar/engine/capture_refusal.hpp"

#include <portaudio.h>

#include <cstdint>

namespace quilmar {
namespace {

// HRESULTs as PortAudio's host error carries them (a long).
constexpr long hresult(std::uint32_t code) {
    return static_cast<long>(static_cast<std::int32_t>(code));
}
constexpr long E_ACCESS_DENIED = hresult(0x80070005);
constexpr long AUDCLNT_DEVICE_IN_USE = hresult(0x8889000A);
constexpr long MMSYSERR_IS_ALLOCATED = 4;

}  // namespace

std::optional<std::string> refused_microphone_text(int host_api_type, long host_error) {
    if (host_api_type == paWASAPI) {
        if (host_error == E_ACCESS_DENIED) return std::string(WINDOWS_MICROPHONE_DENIED);
        if (host_error == AUDCLNT_DEVICE_IN_USE) return std::string(MICROPHONE_HELD_EXCLUSIVELY);
    }
    if (host_api_type == paMME && host_error == MMSYSERR_IS_ALLOCATED) return std::string(MICROPHONE_HELD_EXCLUSIVELY);
    return std::nullopt;
}

}  // namespace quilmar

// A microphone that Windows, or another program, does not let this program
// open. WASAPI answers IAudioClient's activation or initialisation with
// E_ACCESSDENIED when the microphone privacy switch is off (for all desktop
// programs or for this one) and with AUDCLNT_E_DEVICE_IN_USE when another
// program holds the endpoint in exclusive mode; MME answers MMSYSERR_ALLOCATED
// for a device in use. PortAudio maps these to paInvalidDevice or an
// unanticipated host error and keeps the host's own code as its last host
// error, which tells them apart from a missing device.
#pragma once

#include <optional>
#include <string>

namespace quilmar {

inline constexpr const char* WINDOWS_MICROPHONE_DENIED =
    "未获得麦克风权限，已阻止翻译。请在 Windows 的“设置 › 隐私和安全性 › 麦克风”中打开“麦克风访问”和“允许桌面应用访问麦克风”，然后重新开始；若另一个程序以独占模式占用着这个麦克风，请先关闭它。";
inline constexpr const char* MICROPHONE_HELD_EXCLUSIVELY =
    "麦克风被另一个程序以独占模式占用，已阻止翻译。请关闭占用它的程序（或在 Windows 声音设置里这个麦克风的属性中取消“允许应用程序独占控制该设备”），然后重新开始。";

// The text for PortAudio's last host error (its host API type and the
// host's own code), or nothing when it is not a refusal.
std::optional<std::string> refused_microphone_text(int host_api_type, long host_error);

}  // namespace quilmar

// The microphone as the translation run sees it: a device that opens one
// 16 kHz mono 16-bit input stream, read in blocks of 1600 frames with an
// overflow indication and a deadline, so that a microphone that stalls or
// vanishes never holds the run. PortAudio is the product's implementation;
// tests substitute their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace quilmar {

inline constexpr int CAPTURE_RATE = 16000;
inline constexpr std::size_t BLOCK_FRAMES = 1600;
inline constexpr std::size_t BLOCK_BYTES = BLOCK_FRAMES * 2;  // 100 ms of capture PCM
// How long one read may wait for its block before the microphone counts as lost.
inline constexpr std::chrono::seconds CAPTURE_READ_DEADLINE{2};
// The first block may take longer: a Bluetooth headset switches to its call
// profile when the stream starts, which takes 1 to 3 seconds.
inline constexpr std::chrono::seconds CAPTURE_FIRST_READ_DEADLINE{5};

// What one read brought.
enum class ReadResult {
    block,     // a full block
    overflow,  // a full block; input was lost since the previous read
    silent,    // no full block by the deadline: the device stalled
    gone,      // the device reported that it stopped delivering
};

// The run's text when the chosen microphone is not there (unplugged since
// the list was read): the audio layer's own text for a missing device.
inline constexpr const char* DEVICE_MISSING = "麦克风打开失败：Invalid device";

// The run's text when the system does not let this program record.
inline constexpr const char* MICROPHONE_DENIED =
    "未获得麦克风权限，已阻止翻译。请在系统设置的“隐私与安全性 › 麦克风”中允许 Orvessa翻译，然后重新开始。";
// How long a run waits for the user's answer when the system asks for the
// microphone permission (macOS, the first time).
inline constexpr std::chrono::seconds MICROPHONE_ANSWER_WAIT{60};

// A failure of the audio layer; its text is what the run shows.
struct AudioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One opened input stream. Closed when destroyed, on every path.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual void start() = 0;
    // Reads exactly BLOCK_FRAMES frames into `block` (BLOCK_BYTES bytes),
    // waiting no later than `deadline`; `block` holds audio only with the
    // results `block` and `overflow`.
    virtual ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) = 0;
    // Stops a started stream; stopping a stopped stream does nothing. Never
    // waits for a device that stalled or went away.
    virtual void stop() = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // Fails with AudioError (MICROPHONE_DENIED) when the system does not let
    // this program record. The system may ask the user first and wait for
    // the answer, so it comes before open and outside its watchdog.
    virtual void ensure_access() {}
    // Opens (does not start) the input stream of the device with that index.
    virtual std::unique_ptr<CaptureStream> open(long long device_index) = 0;
};

// The product's microphone: PortAudio, which the process made ready at start-up.
std::shared_ptr<CaptureDevice> portaudio_capture();

}  // namespace quilmar

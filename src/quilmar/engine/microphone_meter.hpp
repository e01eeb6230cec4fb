// The microphone's level as the streamer sees it in the control page and
// the dock: before a start, from a short look at the chosen device (opened
// for a third of a second, nothing sent anywhere, nothing played), and
// during a run from the run's own blocks. Each reading holds the level (RMS
// of the latest 100 ms in dB of full scale), the peak, and whether the
// microphone hears speech: a block well above the quiet the meter has heard
// (its noise floor) and above a fixed floor, held for a moment so that it
// does not flicker between syllables.
#pragma once

#include "quilmar/engine/capture.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace quilmar {

class Engine;

struct MicrophoneLevel {
    double level_db = -100.0;  // RMS of the latest block
    double peak_db = -100.0;   // its largest sample
    bool speech = false;
};

// Measures blocks of 16 kHz mono 16-bit PCM (CaptureStream's blocks).
class LevelMeter {
public:
    void reset();
    // Measures one block; returns the block's own level, its `speech` true
    // when the block itself is loud enough (without the hold).
    MicrophoneLevel take(std::string_view block);
    MicrophoneLevel reading() const;
    // When the latest block came; nothing before the first.
    std::optional<std::chrono::steady_clock::time_point> latest() const;

    // Speech: at least this far above the noise floor, and above the floor.
    static constexpr double SPEECH_ABOVE_NOISE_DB = 12.0;
    static constexpr double SPEECH_FLOOR_DBFS = -50.0;
    // How long speech is still shown after its last block.
    static constexpr int SPEECH_HOLD_BLOCKS = 3;
    // Where the noise floor starts.
    static constexpr double QUIET_ROOM_DBFS = -70.0;

private:
    mutable std::mutex mutex_;
    MicrophoneLevel level_;
    std::optional<double> noise_db_;
    int hold_ = 0;
    std::optional<std::chrono::steady_clock::time_point> latest_;
};

// A microphone whose streams show every block they read on `meter`.
std::shared_ptr<CaptureDevice> metered_capture(std::shared_ptr<CaptureDevice> device,
                                               std::shared_ptr<LevelMeter> meter);

// How many blocks a look at the device reads.
inline constexpr int LOOK_BLOCKS = 3;

// POST /api/microphone-level with {"input_device": id}: while a run is
// active, the run's level (`run_meter`); otherwise a look at that device
// through `device`, measured on `look_meter` (which keeps its noise floor
// from one look to the next): the loudest of its blocks, speech when one of
// them was. Answers {"source": "run"|"look", "level_db",
// "peak_db", "speech"}; a device that cannot be read fails with its
// AudioError, a body without a device with RequestError.
boost::json::object microphone_level_route(Engine& engine, CaptureDevice& device, const LevelMeter& run_meter,
                                           LevelMeter& look_meter, const boost::json::object& body);

}  // namespace quilmar

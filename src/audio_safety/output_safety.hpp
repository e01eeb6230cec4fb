// The output mute guard's common face: the error kind, the output check and
// the interface through which the engine and the control server hold the
// platform's guard. A guard declares the computer's sound outputs safe only
// when every output it watches is muted; whatever it cannot read counts as
// unsafe. Guards only read: they never change a volume, a mute state or a
// device choice.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace audio_safety {

// The guard's failure, carrying one user-facing message.
class OutputSafetyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One watched output: a CoreAudio device id on macOS, an endpoint ID or a
// sink name (text) elsewhere.
using DeviceId = std::variant<std::uint32_t, std::string>;
using DeviceList = std::vector<DeviceId>;

// The result of reading the outputs. When `safe` is true, `reason` is empty
// and `devices` is not.
struct OutputCheck {
    bool safe = false;
    DeviceList devices;  // ascending order; empty when the read failed early
    std::string reason;  // "" when safe, otherwise why not
};

// {"safe", "devices", "reason"} in that order; macOS ids as numbers, other
// identifiers as strings.
boost::json::object output_check_json(const OutputCheck& check);

// A watched output as the user knows it, for showing which ones play.
struct NamedOutput {
    std::string id;    // as in the output check's devices
    std::string name;  // the system's name for it; the id where it has none
    bool muted = false;
};

// The interface the engine holds its guard through. One guard is shared by
// request threads and the capture thread: every operation may be called
// concurrently and reads the system afresh.
class OutputSafety {
public:
    virtual ~OutputSafety() = default;
    OutputSafety(const OutputSafety&) = delete;
    OutputSafety& operator=(const OutputSafety&) = delete;

    // Reads the outputs now. Never throws: a failure becomes an unsafe
    // check without devices whose reason says what went wrong.
    OutputCheck snapshot();

    // Takes a snapshot; throws OutputSafetyError with its reason when it is
    // not safe, or with the device-change message when `expected_devices`
    // is given and differs. Returns the snapshot's devices.
    DeviceList check(const std::optional<DeviceList>& expected_devices = std::nullopt);

    // The watched outputs with their names and mute states, read now; may
    // throw. Guards that cannot name their outputs list none.
    virtual std::vector<NamedOutput> named_outputs() { return {}; }

protected:
    OutputSafety() = default;

    // Reads and judges the outputs; may throw anything. An OutputSafetyError
    // keeps its message, any other failure gets `failure_message()`.
    virtual OutputCheck read_outputs() = 0;
    virtual const char* failure_message() const noexcept = 0;
};

// The guard for the system the program runs on: macOS, Windows or Linux
// (PulseAudio). Touches no audio system. Throws OutputSafetyError on any
// other system.
std::unique_ptr<OutputSafety> create_safety();

// GET /api/audio-safety: the JSON of a fresh snapshot, answered with
// status 200 whether the outputs are safe or not.
boost::json::value audio_safety_route(OutputSafety& safety);

// GET /api/output-names: {"outputs": [{"id", "name", "muted"}, ...]}, the
// watched outputs in the system's order; an empty list when they cannot be
// read (the output check says why).
boost::json::value output_names_route(OutputSafety& safety);

}  // namespace audio_safety

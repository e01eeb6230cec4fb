// The headless network self-test: the connection check, then one real
// translation session fed from a recorded file at the pace of live capture,
// and a result file that records what came back. Touches no audio device.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

namespace network_self_test {

// A failure of the self-test's own inputs or output (configuration, token or
// audio file, result file). Session failures keep their own kinds.
struct SelfTestError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t CHUNK_BYTES = 3200;        // 100 ms of capture PCM
inline constexpr std::size_t SILENCE_BYTES = 32000;     // 1 s appended to the recording
inline constexpr double FINISH_TIMEOUT_SECONDS = 15.0;

// Runs the self-test described by the configuration file at `config_path`
// and returns the verdict: true exactly when the session finished normally
// and English audio came back. Writes the result file (created exclusively)
// only when it reaches a verdict; every other failure throws. When
// `result_gate` is given, it is held while the result file is created and
// written: a caller that ends the process on an interrupt takes it first, so
// that an interrupted run leaves no result file behind, not even half of one.
bool run(const std::string& config_path, std::mutex* result_gate = nullptr);

}  // namespace network_self_test

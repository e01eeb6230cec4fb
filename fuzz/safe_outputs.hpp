// An output guard for the fuzz targets: one output, always muted, so that a
// start gets past the guard to its other checks without touching a sound
// system.
#pragma once

#include "audio_safety/output_safety.hpp"

namespace fuzz_support {

class SafeOutputs final : public audio_safety::OutputSafety {
protected:
    audio_safety::OutputCheck read_outputs() override { return {true, {std::string("fuzz-sink")}, ""}; }
    const char* failure_message() const noexcept override { return "fuzz guard failed"; }
};

}  // namespace fuzz_support

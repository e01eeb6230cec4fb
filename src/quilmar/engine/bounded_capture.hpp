// A microphone whose streams never hold the run at their end. A driver can
// hang in its stop (PortAudio's WASAPI stop waits on the device without a
// limit) or in its close; the worker would stay there, and no new start
// could run until the program was restarted. Here every stop and every close
// of a stream runs on a thread of its own: when it has not returned within
// the bound, the stream is abandoned to that thread, which closes it should
// the call ever return, and the run goes on to its end. The next start opens
// a stream of its own.
#pragma once

#include "quilmar/engine/capture.hpp"

#include <chrono>
#include <memory>

namespace quilmar {

// How long a stream's stop, and then its close, may take.
inline constexpr std::chrono::seconds CAPTURE_STOP_BOUND{3};

std::shared_ptr<CaptureDevice> bounded_capture(std::shared_ptr<CaptureDevice> device,
                                               std::chrono::milliseconds bound = CAPTURE_STOP_BOUND);

}  // namespace quilmar

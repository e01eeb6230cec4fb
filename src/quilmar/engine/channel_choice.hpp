// Which of a device's channels carry the voice. An audio interface with the
// microphone on one of its inputs delivers the voice on that channel and
// little or nothing on the others; their mean would put the voice 6 dB down
// on a 2-input interface and 18 dB down on an 8-input one. ChannelChoice
// weighs every channel over a short window and mixes only the loudest and
// those within a few dB of it: channels that carry the same signal (a stereo
// microphone, an array, a mono source the sound server spread over several
// channels) are all kept, so their mean comes out as before; a voice on one
// input comes out at its own level. A channel joins at 2 dB from the loudest
// and leaves only at 4 dB, and nothing changes while every channel is quiet,
// so the choice does not flip between words; a change fades over one buffer.
#pragma once

#include <cstddef>
#include <vector>

namespace quilmar {

class ChannelChoice {
public:
    ChannelChoice(int channels, int rate);

    // Weighs `frames` interleaved frames, chooses, and writes their mix to
    // `mono` (`frames` samples). Allocates nothing.
    void mix(const float* interleaved, std::size_t frames, float* mono);

    // Which channels the latest mix ended on.
    const std::vector<bool>& chosen() const { return chosen_; }

    // Hysteresis, in dB below the loudest channel.
    static constexpr double JOIN_DB = 2.0;
    static constexpr double LEAVE_DB = 4.0;
    // Below this level (dBFS, mean square) on every channel nothing changes.
    static constexpr double QUIET_DBFS = -60.0;
    // The window the channels are weighed over (the time constant of their
    // smoothed mean square).
    static constexpr double WINDOW_SECONDS = 0.4;

private:
    void choose();

    std::size_t channels_;
    double rate_;
    bool weighed_ = false;         // no buffer seen yet
    std::vector<double> power_;    // smoothed mean square per channel
    std::vector<double> buffer_power_;
    std::vector<bool> chosen_;
    std::vector<float> gain_;      // per channel, as the latest buffer ended
    std::vector<float> target_;
};

}  // namespace quilmar

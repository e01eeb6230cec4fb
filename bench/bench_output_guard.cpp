// Times the Linux output guard's `check` against a private PulseAudio
// daemon with four muted sinks: median and 99th percentile over 1000 calls.
// The capture thread runs one check per 100 ms block, so a check must stay
// far below that.
#include "audio_safety/pulse_output_safety.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

int main() {
    using Clock = std::chrono::steady_clock;
    constexpr int CALLS = 1000;
    constexpr int WARM_UP = 20;
    try {
        test_pulse::PulseDaemon daemon({"speakers", "hdmi", "headset", "usb"});
        daemon.export_environment();
        daemon.set_all_sinks_mute(true);

        audio_safety::PulseOutputSafety guard;
        const audio_safety::DeviceList expected = guard.check();
        for (int i = 0; i < WARM_UP; ++i) {
            guard.check(expected);
        }

        std::vector<double> micros;
        micros.reserve(CALLS);
        for (int i = 0; i < CALLS; ++i) {
            const auto started = Clock::now();
            guard.check(expected);
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
        std::sort(micros.begin(), micros.end());
        const auto at = [&](double share) {
            return micros[std::min<std::size_t>(micros.size() - 1,
                                                static_cast<std::size_t>(share * micros.size()))];
        };
        std::printf("output guard check, PulseAudio, %zu sinks, %d calls\n", expected.size(), CALLS);
        std::printf("  median %.1f us\n  p99    %.1f us\n  max    %.1f us\n", at(0.5), at(0.99),
                    micros.back());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_output_guard: %s\n", error.what());
        return 1;
    }
}

// bench_echo_detector: what the echo detector costs the run. It feeds the
// detector as a run does - 0.2 s of English every 0.2 s on one thread, a
// 100-ms block on another - and times each block's work (features and the
// comparison) and each chunk's, without sleeping between them, with speech
// on both sides so that every block is compared. The share of one core is
// the time per second of audio.
//
// Usage: bench_echo_detector [seconds of audio]   (default 120)
#include "quilmar/engine/echo_detector.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A voice-like test sound: a pulse train through moving resonances, in syllables.
std::vector<std::int16_t> voice(int rate, double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::vector<std::int16_t> out(static_cast<std::size_t>(rate * seconds));
    double phase = 0;
    double y1 = 0, y2 = 0;
    double formant = 700, syllable_end = 0, gap_end = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        if (t > gap_end) {
            syllable_end = t + 0.12 + 0.15 * uniform(random);
            gap_end = syllable_end + 0.03 + 0.2 * uniform(random);
            formant = 300 + 1800 * uniform(random);
        }
        phase += (110 + 40 * std::sin(t * 3)) / rate;
        const double pulse = phase >= 1 ? (phase -= 1, 1.0) : 0.0;
        const double w = 2 * M_PI * formant / rate;
        const double r = 0.97;
        const double y = pulse + 2 * r * std::cos(w) * y1 - r * r * y2;
        y2 = y1;
        y1 = y;
        out[i] = static_cast<std::int16_t>(t < syllable_end ? std::clamp(y * 1500, -32000.0, 32000.0) : 0);
    }
    return out;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120;
    const auto english = voice(24000, seconds, 1);
    const auto mic = voice(16000, seconds, 2);
    quilmar::EchoDetector detector;
    detector.begin(1);
    std::vector<double> block_us;
    std::vector<double> chunk_us;
    const std::size_t blocks = mic.size() / 1600;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b % 2 == 0 && (b / 2 + 1) * 4800 <= english.size()) {
            const auto* chunk = reinterpret_cast<const char*>(english.data() + (b / 2) * 4800);
            const auto start = Clock::now();
            detector.english(1, std::string_view(chunk, 9600));
            chunk_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        const auto* block = reinterpret_cast<const char*>(mic.data() + b * 1600);
        const auto start = Clock::now();
        detector.captured(block, 3200);
        block_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    double total = 0;
    for (double v : block_us) total += v;
    for (double v : chunk_us) total += v;
    const auto reading = detector.reading();
    std::printf("echo detector, %zu blocks (%.0f s of audio), %lld compared\n", blocks, seconds,
                static_cast<long long>(reading.comparisons));
    std::printf("  per block (100 ms): median %.0f us, p99 %.0f us, max %.0f us\n", percentile(block_us, 0.5),
                percentile(block_us, 0.99), percentile(block_us, 1.0));
    std::printf("  per English chunk (0.2 s): median %.0f us, p99 %.0f us\n", percentile(chunk_us, 0.5),
                percentile(chunk_us, 0.99));
    std::printf("  share of one core: %.3f %%\n", 100.0 * total / (seconds * 1e6));
    return 0;
}

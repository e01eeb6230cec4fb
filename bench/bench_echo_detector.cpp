// bench_echo_detector: what the echo detector costs the run. It feeds the
// detector as a run does - 0.2 s of English every 0.2 s on one thread, a
// 100-ms block on another - and times each block's work (features and the
// comparison) and each chunk's, without sleeping between them, with speech
// on both sides so that every block is compared. The share of one core is
// the time per second of audio. It runs twice, the envelope stage alone and
// both stages, side by side; neither is let confirm, so every block does
// all of its work.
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
        phase += (90 + 20 * seed + 40 * std::sin(t * (2 + seed))) / rate;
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

struct Figures {
    std::size_t blocks = 0;
    long long compared = 0;
    double block_median = 0, block_p99 = 0, block_max = 0, chunk_median = 0, chunk_p99 = 0, share = 0;
};

Figures measure(const std::vector<std::int16_t>& english, const std::vector<std::int16_t>& mic, double seconds,
                bool waveform) {
    quilmar::EchoTuning tuning;
    tuning.hit_score = 2;  // beyond any correlation: never confirmed
    tuning.strong_score = 2;
    tuning.coherence.enabled = waveform;
    tuning.coherence.hit_z = 1e9;
    quilmar::EchoDetector detector(tuning);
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
    Figures f;
    f.blocks = blocks;
    f.compared = detector.reading().comparisons;
    f.block_median = percentile(block_us, 0.5);
    f.block_p99 = percentile(block_us, 0.99);
    f.block_max = percentile(block_us, 1.0);
    f.chunk_median = percentile(chunk_us, 0.5);
    f.chunk_p99 = percentile(chunk_us, 0.99);
    f.share = 100.0 * total / (seconds * 1e6);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120;
    const auto english = voice(24000, seconds, 1);
    const auto mic = voice(16000, seconds, 2);
    const Figures envelope = measure(english, mic, seconds, false);
    const Figures both = measure(english, mic, seconds, true);
    std::printf("echo detector, %zu blocks (%.0f s of audio), %lld / %lld compared\n", envelope.blocks, seconds,
                envelope.compared, both.compared);
    std::printf("%-28s %16s %16s\n", "", "envelope alone", "with waveform");
    std::printf("%-28s %13.0f us %13.0f us\n", "per block, median", envelope.block_median, both.block_median);
    std::printf("%-28s %13.0f us %13.0f us\n", "per block, p99", envelope.block_p99, both.block_p99);
    std::printf("%-28s %13.0f us %13.0f us\n", "per block, max", envelope.block_max, both.block_max);
    std::printf("%-28s %13.0f us %13.0f us\n", "per English chunk, median", envelope.chunk_median, both.chunk_median);
    std::printf("%-28s %13.0f us %13.0f us\n", "per English chunk, p99", envelope.chunk_p99, both.chunk_p99);
    std::printf("%-28s %14.3f %% %14.3f %%\n", "share of one core", envelope.share, both.share);
    return 0;
}

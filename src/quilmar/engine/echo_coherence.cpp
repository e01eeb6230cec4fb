#include "quilmar/engine/echo_coherence.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quilmar {
namespace {

constexpr int TAPS = 72;                 // the resampler's low-pass at 48 kHz
constexpr double RESAMPLER_DELAY = (TAPS - 1) / 2.0 / 3.0;  // its group delay, 16-kHz samples
constexpr float SPEECH = 1e-5F;          // an English frame's mean square with speech: -50 dBFS
constexpr double MIN_WEIGHT = 30;        // frames of English at a lag before it is scored
constexpr int TAUS = 128;                // lags per frame lag: -128 .. 126 samples, step 2
constexpr int AWAY = 48;                 // samples: "more than 3 ms away"
constexpr int AGREE = 32;                // samples: lags of agreeing hits, 2 ms
// A microphone frame quieter than this (about 1 LSB of 16 bits) is digital
// silence: whitened, the rounding of the transform that carries the English
// beside it would look like the English itself. It is left out.
constexpr double MIC_SILENCE = 1e-9;
// Each side's bins are whitened with a floor 60 dB under its own mean bin.
constexpr float WHITEN_FLOOR = 1e-3F;
constexpr int ROOM_CELLS = 240;          // 30 ms of lags, 2 samples apart
constexpr int ROOM_AGREE = 80;           // samples: starts of agreeing room hits, 5 ms
constexpr int CELLS = EchoCoherence::LAGS * TAUS;

}  // namespace

EchoCoherence::EchoCoherence(int history, CoherenceTuning tuning)
    : tuning_(tuning),
      history_(history),
      forget_(static_cast<float>(std::exp(-static_cast<double>(HOP) / RATE / tuning.time_constant_s))),
      english16_(static_cast<std::size_t>(history) * FRAME_SAMPLES, 0.0F),
      tags_(static_cast<std::size_t>(history), -1),
      taps_(TAPS),
      staged_english_(static_cast<std::size_t>(STAGE) * HOP + HOP, 0.0F),
      mic16_(MIC_RING, 0.0F),
      spec_re_(static_cast<std::size_t>(LAGS) * BINS, 0.0F),
      spec_im_(static_cast<std::size_t>(LAGS) * BINS, 0.0F),
      spec_frame_(LAGS, -1),
      spec_active_(LAGS, 0),
      acc_re_(static_cast<std::size_t>(LAGS) * BINS, 0.0F),
      acc_im_(static_cast<std::size_t>(LAGS) * BINS, 0.0F),
      w1_(LAGS, 0.0),
      w2_(LAGS, 0.0),
      z_(static_cast<std::size_t>(LAGS) * TAUS, 0.0F),
      sample_(static_cast<std::size_t>(LAGS) * TAUS / 4, 0.0F),
      prefix_(CELLS + 1, 0.0),
      invalid_(CELLS + 1, 0),
      room_sample_(CELLS / 8 + 1, 0.0F),
      ire_(256, 0.0F),
      iim_(256, 0.0F) {
    for (int n = 0; n < FRAME; ++n)
        hann_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / FRAME));
    // 24 -> 16 kHz: zeros stuffed to 48 kHz, a windowed-sinc low-pass at
    // 7 kHz, every third sample kept. DC gain 2 for the stuffed zeros.
    double sum = 0;
    for (int j = 0; j < TAPS; ++j) {
        const double t = j - (TAPS - 1) / 2.0;
        const double x = 2.0 * 7000.0 / 48000.0 * t;
        const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double window = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * j / (TAPS - 1)) +
                              0.08 * std::cos(4.0 * std::numbers::pi * j / (TAPS - 1));
        taps_[j] = static_cast<float>(sinc * window);
        sum += taps_[j];
    }
    for (auto& t : taps_) t = static_cast<float>(t * 2.0 / sum);
    reset();
}

void EchoCoherence::reset() {
    std::fill(tags_.begin(), tags_.end(), -1);
    input24_.fill(0);
    last_english_frame_ = -2;
    staged_ = 0;
    staged_from_ = 0;
    std::fill(mic16_.begin(), mic16_.end(), 0.0F);
    mic_count_ = 0;
    next_frame_ = 0;
    std::fill(spec_frame_.begin(), spec_frame_.end(), -1);
    std::fill(spec_active_.begin(), spec_active_.end(), 0);
    std::fill(acc_re_.begin(), acc_re_.end(), 0.0F);
    std::fill(acc_im_.begin(), acc_im_.end(), 0.0F);
    std::fill(w1_.begin(), w1_.end(), 0.0);
    std::fill(w2_.begin(), w2_.end(), 0.0);
    pending_ = false;
    last_lag_ = -100000;
    last_room_lag_ = -100000;
    result_ = Result{};
}

void EchoCoherence::english_frame(long long frame, const float* samples24) {
    // A frame that does not follow the last one starts after silence.
    if (frame != last_english_frame_ + 1) std::fill_n(input24_.begin(), 40, 0.0F);
    last_english_frame_ = frame;
    std::copy_n(samples24, 240, input24_.begin() + 40);
    const auto slot = static_cast<std::size_t>(frame % history_);
    float* out = english16_.data() + slot * FRAME_SAMPLES;
    for (int m = 0; m < FRAME_SAMPLES; ++m) {
        // Output m sits at 3m on the 48-kHz grid; only the even (real) samples there count.
        float y = 0;
        for (int j = (3 * m) & 1; j < TAPS; j += 2) y += taps_[j] * input24_[40 + (3 * m - j) / 2];
        out[m] = y;
    }
    tags_[slot] = frame;
    std::copy(input24_.end() - 40, input24_.end(), input24_.begin());
}

void EchoCoherence::mic_frame(long long frame, const float* samples16) {
    for (int i = 0; i < FRAME_SAMPLES; ++i)
        mic16_[static_cast<std::size_t>((frame * FRAME_SAMPLES + i) & (MIC_RING - 1))] = samples16[i];
    mic_count_ = frame + 1;
}

float EchoCoherence::english_sample(long long at) const {
    const long long frame = at / FRAME_SAMPLES;
    const auto slot = static_cast<std::size_t>(frame % history_);
    return tags_[slot] == frame ? english16_[slot * FRAME_SAMPLES + static_cast<std::size_t>(at % FRAME_SAMPLES)] : 0.0F;
}

void EchoCoherence::stage(long long final_frame) {
    const long long final_sample = std::min(final_frame, mic_count_) * FRAME_SAMPLES;
    int n = 0;
    while (n < STAGE && (next_frame_ + n) * HOP + FRAME <= final_sample) ++n;
    staged_from_ = next_frame_;
    staged_ = n;
    if (n == 0) return;
    const long long from = next_frame_ * HOP;
    const int count = n * HOP + HOP;
    for (int i = 0; i < count; ++i) staged_english_[static_cast<std::size_t>(i)] = english_sample(from + i);
}

void EchoCoherence::analyse_frame(long long k, const float* english) {
    double english_energy = 0;
    double mic_energy = 0;
    for (int n = 0; n < FRAME; ++n) {
        const float m = mic16_[static_cast<std::size_t>((k * HOP + n) & (MIC_RING - 1))];
        re_[n] = m * hann_[n];
        im_[n] = english[n] * hann_[n];
        english_energy += static_cast<double>(english[n]) * english[n];
        mic_energy += static_cast<double>(m) * m;
    }
    english_energy /= FRAME;
    mic_energy /= FRAME;
    const bool active = english_energy > SPEECH;
    const bool heard = mic_energy > MIC_SILENCE;
    // Both frames in one complex transform: microphone real, English imaginary.
    fft_.forward(re_.data(), im_.data());
    const auto slot = static_cast<std::size_t>(k % LAGS);
    std::array<float, BINS> mre{};
    std::array<float, BINS> mim{};
    float* ere = spec_re_.data() + slot * BINS;
    float* eim = spec_im_.data() + slot * BINS;
    // A Hann-windowed frame's mean bin magnitude is about sqrt(0.375 N x mean square).
    const auto mic_floor = static_cast<float>(WHITEN_FLOOR * std::sqrt(0.375 * FRAME * mic_energy)) + 1e-12F;
    const auto english_floor = static_cast<float>(WHITEN_FLOOR * std::sqrt(0.375 * FRAME * english_energy)) + 1e-12F;
    for (int b = 0; b < BINS; ++b) {
        const int f = BIN_LOW + b;
        const int g = FRAME - f;
        const float mr = 0.5F * (re_[f] + re_[g]);
        const float mi = 0.5F * (im_[f] - im_[g]);
        const float er = 0.5F * (im_[f] + im_[g]);
        const float ei = -0.5F * (re_[f] - re_[g]);
        const float ml = std::sqrt(mr * mr + mi * mi) + mic_floor;
        const float el = std::sqrt(er * er + ei * ei) + english_floor;
        mre[b] = mr / ml;
        mim[b] = mi / ml;
        ere[b] = er / el;
        eim[b] = ei / el;
    }
    spec_frame_[slot] = k;
    spec_active_[slot] = active ? 1 : 0;
    if (!heard) return;
    const float forget = forget_;
    for (int d = 0; d < LAGS && k - d >= 0; ++d) {
        const auto s = static_cast<std::size_t>((k - d) % LAGS);
        if (spec_frame_[s] != k - d || !spec_active_[s]) continue;
        const float* er = spec_re_.data() + s * BINS;
        const float* ei = spec_im_.data() + s * BINS;
        float* ar = acc_re_.data() + static_cast<std::size_t>(d) * BINS;
        float* ai = acc_im_.data() + static_cast<std::size_t>(d) * BINS;
        for (int b = 0; b < BINS; ++b) {
            // microphone times the English's conjugate
            ar[b] = forget * ar[b] + (mre[b] * er[b] + mim[b] * ei[b]);
            ai[b] = forget * ai[b] + (mim[b] * er[b] - mre[b] * ei[b]);
        }
        w1_[static_cast<std::size_t>(d)] = forget * w1_[static_cast<std::size_t>(d)] + 1.0;
        w2_[static_cast<std::size_t>(d)] = forget * forget * w2_[static_cast<std::size_t>(d)] + 1.0;
    }
}

void EchoCoherence::evaluate() {
    // z squared at every lag, against what BINS unit phasors of random phase
    // give with these weights; then scaled by the median over all lags, so
    // that what frames sharing samples add to the spread is counted too.
    std::size_t sampled = 0;
    bool any = false;
    for (int d = 0; d < LAGS; ++d) {
        float* z = z_.data() + static_cast<std::size_t>(d) * TAUS;
        const double w2 = w2_[static_cast<std::size_t>(d)];
        if (w1_[static_cast<std::size_t>(d)] < MIN_WEIGHT) {
            std::fill_n(z, TAUS, -1.0F);
            continue;
        }
        any = true;
        std::fill(ire_.begin(), ire_.end(), 0.0F);
        std::fill(iim_.begin(), iim_.end(), 0.0F);
        std::copy_n(acc_re_.data() + static_cast<std::size_t>(d) * BINS, BINS, ire_.begin() + BIN_LOW);
        std::copy_n(acc_im_.data() + static_cast<std::size_t>(d) * BINS, BINS, iim_.begin() + BIN_LOW);
        inverse_.inverse(ire_.data(), iim_.data());
        const auto scale = static_cast<float>(1.0 / (BINS * w2));
        for (int n = 0; n < TAUS; ++n) {
            const int at = (n + 256 - TAUS / 2) & 255;  // tau = 2 (n - 64)
            z[n] = (ire_[at] * ire_[at] + iim_[at] * iim_[at]) * scale;
            if ((n & 3) == 0) sample_[sampled++] = z[n];
        }
    }
    result_.evaluated = any;
    if (!any) {
        result_.z = result_.away = result_.room_z = 0;
        result_.hits = result_.room_hits = 0;
        result_.confirmed = false;
        return;
    }
    const auto middle = sample_.begin() + static_cast<long>(sampled / 2);
    std::nth_element(sample_.begin(), middle, sample_.begin() + static_cast<long>(sampled));
    // Never under what independent phases give: a spread far smaller means
    // degenerate input, not a quieter one.
    const double spread = std::max(static_cast<double>(*middle) / std::numbers::ln2, 1.0);

    float best = -1;
    int best_lag = 0;
    for (int d = 0; d < LAGS; ++d) {
        const float* z = z_.data() + static_cast<std::size_t>(d) * TAUS;
        for (int n = 0; n < TAUS; ++n)
            if (z[n] > best) {
                best = z[n];
                best_lag = d * HOP + 2 * (n - TAUS / 2);
            }
    }
    float away = 0;
    for (int d = 0; d < LAGS; ++d) {
        const float* z = z_.data() + static_cast<std::size_t>(d) * TAUS;
        const int base = d * HOP - TAUS;
        if (std::abs(base + TAUS - best_lag) <= TAUS + AWAY) {
            for (int n = 0; n < TAUS; ++n)
                if (std::abs(base + 2 * n - best_lag) > AWAY) away = std::max(away, z[n]);
        } else {
            for (int n = 0; n < TAUS; ++n) away = std::max(away, z[n]);
        }
    }
    result_.z = std::sqrt(std::max(0.0, best / spread));
    result_.away = std::sqrt(std::max(0.0, away / spread));
    result_.lag_samples = best_lag + RESAMPLER_DELAY;

    const bool hit = result_.z >= tuning_.hit_z && result_.z - result_.away >= tuning_.hit_contrast;
    if (hit) {
        result_.hits = std::abs(best_lag - last_lag_) <= AGREE ? result_.hits + 1 : 1;
        last_lag_ = best_lag;
    } else {
        result_.hits = 0;
    }

    // The room: z squared summed over ROOM_CELLS lags from every start.
    for (int i = 0; i < CELLS; ++i) {
        const float v = z_[static_cast<std::size_t>(i)];
        prefix_[i + 1] = prefix_[i] + (v < 0 ? 0.0 : v / spread);
        invalid_[i + 1] = invalid_[i] + (v < 0 ? 1 : 0);
    }
    std::size_t counted = 0;
    double room_best = -1;
    int room_start = 0;
    for (int p = 0; p + ROOM_CELLS <= CELLS; ++p) {
        if (invalid_[p + ROOM_CELLS] != invalid_[p]) continue;
        const double sum = prefix_[p + ROOM_CELLS] - prefix_[p];
        if ((p & 7) == 0) room_sample_[counted++] = static_cast<float>(sum);
        if (sum > room_best) {
            room_best = sum;
            room_start = 2 * p - TAUS;
        }
    }
    result_.room_z = 0;
    if (counted > 16) {
        const auto end = room_sample_.begin() + static_cast<long>(counted);
        const auto middle = room_sample_.begin() + static_cast<long>(counted / 2);
        std::nth_element(room_sample_.begin(), middle, end);
        const float median = *middle;
        for (auto it = room_sample_.begin(); it != end; ++it) *it = std::abs(*it - median);
        std::nth_element(room_sample_.begin(), middle, end);
        // At least the spread of a sum of independent cells.
        const double deviation = std::max(1.4826 * static_cast<double>(*middle), std::sqrt(static_cast<double>(ROOM_CELLS)));
        result_.room_z = deviation > 0 ? (room_best - median) / deviation : 0;
        result_.room_lag_samples = room_start + RESAMPLER_DELAY;
    }
    if (result_.room_z >= tuning_.room_z) {
        result_.room_hits = std::abs(room_start - last_room_lag_) <= ROOM_AGREE ? result_.room_hits + 1 : 1;
        last_room_lag_ = room_start;
    } else {
        result_.room_hits = 0;
    }
    const bool by_peak = result_.hits >= tuning_.confirm_hits;
    result_.by_room = !by_peak && result_.room_hits >= tuning_.confirm_room_hits;
    result_.confirmed = by_peak || result_.by_room;
}

double EchoCoherence::level_db(double lag_samples) const {
    // Over the last second analysed; the voice and the English are
    // independent, so the projection is the path's gain at its direct sound.
    const auto lag = static_cast<long long>(std::lround(lag_samples - RESAMPLER_DELAY));
    const long long end = next_frame_ * HOP + HOP;
    double cross = 0;
    double power = 0;
    for (long long n = std::max(lag, end - RATE); n < end; ++n) {
        const float e = english_sample(n - lag);
        cross += static_cast<double>(mic16_[static_cast<std::size_t>(n & (MIC_RING - 1))]) * e;
        power += static_cast<double>(e) * e;
    }
    return power > 0 && cross != 0 ? 20.0 * std::log10(std::abs(cross) / power) : 0;
}

const EchoCoherence::Result& EchoCoherence::analyse() {
    for (int i = 0; i < staged_; ++i)
        analyse_frame(staged_from_ + i, staged_english_.data() + static_cast<std::size_t>(i) * HOP);
    if (staged_ > 0) {
        next_frame_ = staged_from_ + staged_;
        staged_ = 0;
        evaluate();
    }
    return result_;
}

}  // namespace quilmar

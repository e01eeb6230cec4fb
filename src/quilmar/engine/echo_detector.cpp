/*
 * Turns the English and the microphone into per-band level changes, one set every 10 ms, and
 * decides whether the microphone hears the English again. English frames are laid in a ring
 * numbered by the microphone's frame count, so the difference of two frame numbers is a delay.
 * Each captured block copies the span it needs out of that ring, correlates it over delays and
 * speeds, and, if that confirms nothing, asks the waveform stage. A confirmed echo holds until the
 * next `begin`. `ring_lock_` covers the English side and the shared frame count, `reading_lock_`
 * the published result; the two are never held together.
 */
#include "quilmar/engine/echo_detector.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quilmar {
namespace {

constexpr float LOW_HZ = 200.0F;
constexpr float HIGH_HZ = 5000.0F;
constexpr float FLOOR_DB = -90.0F;       // below any microphone's own noise
constexpr float NOISE_RISE_DB = 0.02F;   // per frame: the noise floor follows a rise at 2 dB/s
constexpr float ABOVE_NOISE_DB = 6.0F;   // levels are floored this far above the noise
constexpr float ACTIVE_DB = 12.0F;       // an English frame with a band this far above its floor has speech
constexpr int PAST = 8;                  // frames of the mean a level is compared with
constexpr int MIN_ACTIVE = 30;           // English frames with speech a comparison needs
constexpr int AWAY = 10;                 // frames: "away from the best delay"
constexpr std::array<double, EchoDetector::SPEEDS> SPEED = {1.0, 1.075, 1.15};
// The span of English one comparison reads, back from the newest frame.
constexpr int SPAN = EchoDetector::MAX_DELAY + 1 +
                     static_cast<int>(1.15 * EchoDetector::WINDOW) + 4;
// Stride of one band in `warped_`. The longest row is the one at speed 1, WINDOW + MAX_DELAY
// frames, so one entry stays spare.
constexpr int MAX_WARPED = EchoDetector::WINDOW + EchoDetector::MAX_DELAY + 1;
// Frames (one block) by which English is laid earlier than it was handed over.
constexpr int EARLY = 10;

// Lags are counted in warped frames, so a faster speed needs fewer of them to reach MAX_DELAY: at
// 1.15, lag 100 already stands for 115 English frames.
int warped_lags(int speed) { return static_cast<int>(EchoDetector::MAX_DELAY / SPEED[speed]) + 1; }

}  // namespace

// The bands are equally wide in log frequency, each with a band-pass at its geometric centre. `q`
// is that centre over the band's width, so neighbours meet near their half-power edges: a ratio of
// 1.25 gives 1.118 / 0.25 = 4.47.
EchoDetector::Features::Features(int rate) : hop_(rate / 100) {
    const float ratio = std::pow(HIGH_HZ / LOW_HZ, 1.0F / BANDS);
    const float q = std::sqrt(ratio) / (ratio - 1.0F);
    for (int b = 0; b < BANDS; ++b) {
        const float centre = LOW_HZ * std::pow(ratio, static_cast<float>(b) + 0.5F);
        const float w0 = 2.0F * std::numbers::pi_v<float> * centre / static_cast<float>(rate);
        const float alpha = std::sin(w0) / (2.0F * q);
        const float a0 = 1.0F + alpha;
        // In order b0, b2, a1 and a2, already divided by a0. The gain is 1 at the centre, and b1
        // is zero for this filter, which is why `feed` has no such term.
        filters_[b] = Biquad{alpha / a0, -alpha / a0, -2.0F * std::cos(w0) / a0, (1.0F - alpha) / a0};
    }
    reset();
}

// Coefficients stay, signal state goes. With the past at FLOOR_DB the first sound counts as a
// rise: a first level of -30 dB gives a feature of 60.
void EchoDetector::Features::reset() {
    for (auto& f : filters_) f.z1 = f.z2 = 0;
    energy_.fill(0);
    noise_.fill(FLOOR_DB);
    for (auto& past : past_) past.fill(FLOOR_DB);
    in_frame_ = 0;
    frames_ = 0;
    odd_byte_ = false;
}

// The level is the band's mean power in dB after flooring; the feature is its change against the
// mean of the PAST frames before it, which cancels a constant gain as long as the floors do not
// bite.
void EchoDetector::Features::frame_done(float* level, float* feature) {
    for (int b = 0; b < BANDS; ++b) {
        const float db = 10.0F * std::log10(energy_[b] / static_cast<float>(hop_) + 1e-10F);
        float& noise = noise_[b];
        // The floor drops to a quieter frame at once and climbs slowly, so speech hardly lifts it.
        // The first frame sets it directly; climbing from -90 to a noise of -50 dB would take 2000
        // frames, 20 s.
        noise = frames_ == 0 ? db : std::min(db, noise + NOISE_RISE_DB);
        // Flutter near the noise is flattened: with noise at -60, a level of -58 reads -54, and so
        // does one of -56. Digital silence measures -100 dB and is raised to -90.
        const float clamped = std::max({db, noise + ABOVE_NOISE_DB, FLOOR_DB});
        auto& past = past_[b];
        float mean = 0;
        for (float v : past) mean += v;
        mean /= PAST;
        level[b] = clamped;
        feature[b] = clamped - mean;
        // Stored only after the mean was taken, so a frame is never compared with itself; the
        // index replaces the oldest of the PAST levels.
        past[frames_ % PAST] = clamped;
        energy_[b] = 0;
    }
    ++frames_;
}

// Runs the filters sample by sample and calls `out` once per `hop_` samples. A part-filled frame
// and the filter states carry over, so the cut between calls does not change the result. The
// pointers given to `out` are to local arrays, valid only during that call.
template <typename Out>
void EchoDetector::Features::feed(const std::int16_t* samples, std::size_t count, Out&& out) {
    std::array<float, BANDS> level{};
    std::array<float, BANDS> feature{};
    for (std::size_t i = 0; i < count; ++i) {
        const float x = static_cast<float>(samples[i]) * (1.0F / 32768.0F);
        samples_[static_cast<std::size_t>(in_frame_)] = x;
        for (int b = 0; b < BANDS; ++b) {
            Biquad& f = filters_[b];
            const float y = f.b0 * x + f.z1;
            f.z1 = -f.a1 * y + f.z2;
            f.z2 = f.b2 * x - f.a2 * y;
            energy_[b] += y * y;
        }
        // `samples_` still holds the whole frame while `out` runs; the next sample starts
        // overwriting it.
        if (++in_frame_ == hop_) {
            in_frame_ = 0;
            frame_done(level.data(), feature.data());
            out(level.data(), feature.data());
        }
    }
}

template <typename Out>
void EchoDetector::Features::feed_bytes(const char* bytes, std::size_t count, Out&& out) {
    // Little-endian samples, a byte left over kept for the next call; a
    // small stack buffer, so nothing is allocated.
    std::array<std::int16_t, 256> samples{};
    std::size_t n = 0;
    const auto flush = [&] {
        feed(samples.data(), n, out);
        n = 0;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (!odd_byte_) {
            held_byte_ = byte;
            odd_byte_ = true;
            continue;
        }
        odd_byte_ = false;
        // The first byte is the low one: 0x34 then 0x12 gives 0x1234, 4660. The step through the
        // unsigned type lets 0xFF 0xFF become -1.
        samples[n++] = static_cast<std::int16_t>(static_cast<std::uint16_t>(held_byte_ | (byte << 8)));
        if (n == samples.size()) flush();
    }
    // Hands on what is left below a full buffer; with `n` at 0 `feed` does nothing.
    flush();
}

// Rings, copies and work space get their final size here; later calls only index into them.
// `sums_` holds two runs per band, the sums and then the squares, each one entry longer than a
// warped row for the leading zero.
EchoDetector::EchoDetector(EchoTuning tuning)
    : tuning_(tuning),
      ring_feature_(static_cast<std::size_t>(HISTORY) * BANDS, 0.0F),
      ring_level_(static_cast<std::size_t>(HISTORY) * BANDS, FLOOR_DB),
      ring_active_(HISTORY, 0),
      mic_feature_(static_cast<std::size_t>(MIC_HISTORY) * BANDS, 0.0F),
      mic_level_(static_cast<std::size_t>(MIC_HISTORY) * BANDS, FLOOR_DB),
      ref_feature_(static_cast<std::size_t>(SPAN) * BANDS, 0.0F),
      ref_level_(static_cast<std::size_t>(SPAN) * BANDS, FLOOR_DB),
      ref_active_(SPAN, 0),
      warped_(static_cast<std::size_t>(MAX_WARPED) * BANDS, 0.0F),
      window_(static_cast<std::size_t>(WINDOW) * BANDS, 0.0F),
      sums_(static_cast<std::size_t>(BANDS) * 2 * (MAX_WARPED + 1), 0.0),
      scores_(static_cast<std::size_t>(SPEEDS) * (MAX_DELAY + 1), 0.0F),
      coherence_(HISTORY, tuning.coherence) {}

// The run number changes under the same lock that clears the ring, so a late chunk of the previous
// run either lands before the clearing or is refused by `english`.
void EchoDetector::begin(std::uint64_t run) {
    {
        std::lock_guard guard(ring_lock_);
        run_ = run;
        english_features_.reset();
        std::fill(ring_feature_.begin(), ring_feature_.end(), 0.0F);
        std::fill(ring_level_.begin(), ring_level_.end(), FLOOR_DB);
        std::fill(ring_active_.begin(), ring_active_.end(), 0);
        write_frame_ = 0;
        mic_frames_ = 0;
        coherence_.reset();
    }
    // From here to `echo_` is state that `captured` uses without a lock, so `begin` must not run
    // at the same time as it.
    mic_features_.reset();
    mic_written_ = 0;
    last_delay_ = -1000;
    hits_ = 0;
    strong_hits_ = 0;
    echo_ = false;
    std::lock_guard guard(reading_lock_);
    reading_ = EchoReading{};
    reading_.listening = true;
}

void EchoDetector::end() {
    std::lock_guard guard(reading_lock_);
    reading_.listening = false;
}

void EchoDetector::push_english_frame(const float* level, const float* feature) {
    // ring_lock_ is held. The player plays on from where the last chunk
    // ended, or starts now when it ran dry - "now" taken a block early, as
    // the block being read may already hold the start.
    const long long now = mic_frames_ - EARLY;
    // A gap in the English becomes silence: with 500 frames written and 800 captured, 500 to 789
    // are blanked and the new frame goes to 790. With 900 written it simply follows on at 900.
    // Without the blanking, old speech would be read as just played. The loop covers one turn of
    // the ring at most.
    if (write_frame_ < now) {
        for (long long f = std::max(write_frame_, now - HISTORY); f < now; ++f) {
            const auto slot = static_cast<std::size_t>(f % HISTORY);
            std::fill_n(ring_feature_.begin() + static_cast<long>(slot * BANDS), BANDS, 0.0F);
            std::fill_n(ring_level_.begin() + static_cast<long>(slot * BANDS), BANDS, FLOOR_DB);
            ring_active_[slot] = 0;
        }
        write_frame_ = now;
    }
    // A backlog beyond what the ring holds is dropped: the feed holds less.
    if (write_frame_ - mic_frames_ >= HISTORY - SPAN) return;
    // The slot's previous owner is frame write_frame_ - HISTORY. The test above keeps that older
    // than mic_frames_ - SPAN, the oldest frame a comparison still reads.
    const auto slot = static_cast<std::size_t>(write_frame_ % HISTORY);
    bool active = false;
    for (int b = 0; b < BANDS; ++b) {
        ring_feature_[slot * BANDS + b] = feature[b];
        ring_level_[slot * BANDS + b] = level[b];
        active = active || level[b] > FLOOR_DB + ACTIVE_DB;
    }
    ring_active_[slot] = active ? 1 : 0;
    // Must come before the count moves on, so that both stages file this frame under the same
    // number.
    if (tuning_.coherence.enabled) coherence_.english_frame(write_frame_, english_features_.samples());
    ++write_frame_;
}

void EchoDetector::english(std::uint64_t run, std::string_view pcm) {
    std::lock_guard guard(ring_lock_);
    if (run != run_) return;
    english_features_.feed_bytes(pcm.data(), pcm.size(),
                                 [this](const float* level, const float* feature) { push_english_frame(level, feature); });
}

// `mic_written_` belongs to the capturing side alone; the English side sees its copy,
// `mic_frames_`, which `captured` updates under the ring lock.
void EchoDetector::push_mic_frame(const float* level, const float* feature) {
    const auto slot = static_cast<std::size_t>(mic_written_ % MIC_HISTORY);
    std::copy_n(level, BANDS, mic_level_.begin() + static_cast<long>(slot * BANDS));
    std::copy_n(feature, BANDS, mic_feature_.begin() + static_cast<long>(slot * BANDS));
    if (tuning_.coherence.enabled) coherence_.mic_frame(mic_written_, mic_features_.samples());
    ++mic_written_;
}

// Takes one block of microphone sound and returns whether an echo has been confirmed in this run,
// in this block or earlier. After that the rings and the block count go on, but neither stage
// decides again.
bool EchoDetector::captured(const char* pcm, std::size_t bytes) {
    mic_features_.feed_bytes(pcm, bytes, [this](const float* level, const float* feature) { push_mic_frame(level, feature); });
    {
        // The English of the span this comparison reads, band-major; what
        // was never played there is silence.
        std::lock_guard guard(ring_lock_);
        // From now on English that arrives after a pause is laid against this new count.
        mic_frames_ = mic_written_;
        const long long newest = mic_frames_ - 1;
        for (int j = 0; j < SPAN; ++j) {
            const long long f = newest - (SPAN - 1) + j;
            // Frames before the start, not yet written, or already overwritten all read as
            // silence. Testing f >= 0 also keeps a negative remainder from becoming a slot.
            const bool played = f >= 0 && f < write_frame_ && f > write_frame_ - HISTORY;
            const auto slot = played ? static_cast<std::size_t>(f % HISTORY) : 0;
            for (int b = 0; b < BANDS; ++b) {
                // Copying lets `compare` work without the lock. Each band is one run of SPAN
                // frames with the newest last.
                ref_feature_[static_cast<std::size_t>(b) * SPAN + j] = played ? ring_feature_[slot * BANDS + b] : 0.0F;
                ref_level_[static_cast<std::size_t>(b) * SPAN + j] = played ? ring_level_[slot * BANDS + b] : FLOOR_DB;
            }
            ref_active_[j] = played ? ring_active_[slot] : 0;
        }
        // English is laid no earlier than a block before the capture clock.
        if (tuning_.coherence.enabled) coherence_.stage(mic_frames_ - EARLY);
    }
    // `compare` reads back WINDOW frames from the newest; any earlier the frame numbers would go
    // below zero.
    if (!echo_ && mic_written_ >= WINDOW) compare();
    // `compare` may just have set `echo_`; the envelope's finding then stands and the waveform is
    // not analysed.
    if (!echo_ && tuning_.coherence.enabled) listen_waveform();
    std::lock_guard guard(reading_lock_);
    ++reading_.blocks;
    return echo_;
}

// Scores each speed and lag by normalised correlation of the microphone's features with the
// English's, pooled over the bands. The best score must pass a height and a contrast test, and do
// so at an agreeing delay in consecutive blocks, before it counts as an echo.
void EchoDetector::compare() {
    const long long newest = mic_written_ - 1;
    // The microphone's last second, newest first, each band's mean removed.
    double mic_power = 0;
    for (int b = 0; b < BANDS; ++b) {
        float* x = window_.data() + static_cast<std::size_t>(b) * WINDOW;
        float mean = 0;
        for (int k = 0; k < WINDOW; ++k) {
            const auto slot = static_cast<std::size_t>((newest - k) % MIC_HISTORY);
            x[k] = mic_feature_[slot * BANDS + b];
            mean += x[k];
        }
        mean /= WINDOW;
        for (int k = 0; k < WINDOW; ++k) {
            // With the mean gone from this side, the dot product below needs none taken from the
            // English: a constant added to `r` contributes nothing.
            x[k] -= mean;
            mic_power += static_cast<double>(x[k]) * x[k];
        }
    }

    float best = 0;
    int best_speed = 0;
    int best_lag = 0;
    int best_active = 0;
    // Running count of speech frames, so any window's count is one subtraction.
    std::array<int, MAX_WARPED + 1> active_sum{};
    for (int s = 0; s < SPEEDS; ++s) {
        const int lags = warped_lags(s);
        const int length = WINDOW + lags - 1;
        // The English as played at this speed: warped frame m is the frame
        // round(speed * m) before the newest.
        active_sum[0] = 0;
        for (int m = 0; m < length; ++m) {
            // Warped frame 20 at speed 1.15 is 23 frames before the newest. SPAN is sized for the
            // fastest speed, so `j` does not go below zero.
            const int j = SPAN - 1 - static_cast<int>(std::lround(SPEED[s] * m));
            for (int b = 0; b < BANDS; ++b)
                warped_[static_cast<std::size_t>(b) * MAX_WARPED + m] = ref_feature_[static_cast<std::size_t>(b) * SPAN + j];
            active_sum[m + 1] = active_sum[m] + ref_active_[j];
        }
        for (int b = 0; b < BANDS; ++b) {
            const float* r = warped_.data() + static_cast<std::size_t>(b) * MAX_WARPED;
            double* sum = sums_.data() + static_cast<std::size_t>(b) * 2 * (MAX_WARPED + 1);
            double* square = sum + MAX_WARPED + 1;
            sum[0] = square[0] = 0;
            for (int m = 0; m < length; ++m) {
                sum[m + 1] = sum[m] + r[m];
                square[m + 1] = square[m] + static_cast<double>(r[m]) * r[m];
            }
        }
        float* score = scores_.data() + static_cast<std::size_t>(s) * (MAX_DELAY + 1);
        // Cleared before any skip, since the contrast search below reads every lag and would
        // otherwise meet the previous block's scores.
        std::fill_n(score, MAX_DELAY + 1, 0.0F);
        // Features that hardly move, as in silence or steady noise, have no shape to match and
        // would make the division meaningless.
        if (mic_power < 1e-3) continue;
        for (int lag = 0; lag < lags; ++lag) {
            // Too little speech in the window and the lag keeps its 0, so a chance match on a few
            // frames cannot win.
            const int active = active_sum[lag + WINDOW] - active_sum[lag];
            if (active < MIN_ACTIVE) continue;
            double dot = 0;
            double power = 0;
            for (int b = 0; b < BANDS; ++b) {
                const float* x = window_.data() + static_cast<std::size_t>(b) * WINDOW;
                const float* r = warped_.data() + static_cast<std::size_t>(b) * MAX_WARPED + lag;
                float d = 0;
                for (int k = 0; k < WINDOW; ++k) d += x[k] * r[k];
                dot += d;
                // The English window's power about its mean, from running sums.
                const double* sum = sums_.data() + static_cast<std::size_t>(b) * 2 * (MAX_WARPED + 1);
                const double* square = sum + MAX_WARPED + 1;
                // Sum of squares less the squared sum over WINDOW: the values 1 and 3 over a
                // window of 2 give 10 - 16 / 2 = 2. This spares a second pass over the window for
                // each lag.
                const double s1 = sum[lag + WINDOW] - sum[lag];
                power += square[lag + WINDOW] - square[lag] - s1 * s1 / WINDOW;
            }
            if (power < 1e-3) continue;
            const auto ncc = static_cast<float>(dot / std::sqrt(mic_power * power));
            score[lag] = ncc;
            if (ncc > best) {
                best = ncc;
                best_speed = s;
                best_lag = lag;
                best_active = active;
            }
        }
    }

    // Back from warped lags to English frames, so that delays found at different speeds can be
    // compared: lag 40 at 1.15 is 46.
    const int delay = static_cast<int>(std::lround(SPEED[best_speed] * best_lag));
    const int delay_ms = (delay - EARLY) * HOP_MS;  // from the English's hand-over
    float away = 0;
    for (int s = 0; s < SPEEDS; ++s) {
        const float* score = scores_.data() + static_cast<std::size_t>(s) * (MAX_DELAY + 1);
        for (int lag = 0; lag < warped_lags(s); ++lag) {
            // Distance is measured in delay across all speeds, so the same echo seen at a
            // neighbouring speed is no rival. With the best at 46, lag 50 at speed 1 is skipped
            // and lag 57, 11 frames off, counts.
            if (std::abs(static_cast<int>(std::lround(SPEED[s] * lag)) - delay) > AWAY) away = std::max(away, score[lag]);
        }
    }
    // `best_active` stays 0 unless some lag with enough speech correlated above zero, so this is
    // false as well when nothing matched at all.
    const bool present = best_active >= MIN_ACTIVE;
    const bool hit = present && best >= tuning_.hit_score && best - away >= tuning_.hit_contrast;
    if (hit) {
        // Compared with the previous hit, not the first, so a slowly drifting delay keeps its
        // streak: with a tolerance of 2, delays 40, 42, 44 count 3, while 40, 42, 60 fall back to
        // 1. `last_delay_` outlives a miss, but with the counts at 0 either branch then gives 1.
        const bool agrees = std::abs(delay - last_delay_) <= tuning_.delay_tolerance;
        const bool strong = best >= tuning_.strong_score && best - away >= tuning_.strong_contrast;
        hits_ = agrees ? hits_ + 1 : 1;
        // A plain hit ends the strong streak while the ordinary one goes on: strong, plain, strong
        // at one delay leaves `hits_` at 3 and `strong_hits_` at 1.
        strong_hits_ = strong ? (agrees ? strong_hits_ + 1 : 1) : 0;
        last_delay_ = delay;
    } else {
        hits_ = 0;
        strong_hits_ = 0;
    }
    const bool confirmed = hits_ >= tuning_.confirm_hits || strong_hits_ >= tuning_.confirm_strong_hits;

    double level_db = 0;
    if (confirmed) {
        // Energy heard against energy played, over the frames with speech.
        double heard = 0;
        double played = 0;
        for (int k = 0; k < WINDOW; ++k) {
            // The same mapping as for the warped frames, with m = k + best_lag, so each microphone
            // frame meets the English frame it was scored against.
            const int j = SPAN - 1 - static_cast<int>(std::lround(SPEED[best_speed] * (k + best_lag)));
            if (!ref_active_[j]) continue;
            const auto slot = static_cast<std::size_t>((newest - k) % MIC_HISTORY);
            for (int b = 0; b < BANDS; ++b) {
                heard += std::pow(10.0, mic_level_[slot * BANDS + b] / 10.0);
                played += std::pow(10.0, ref_level_[static_cast<std::size_t>(b) * SPAN + j] / 10.0);
            }
        }
        // Powers are summed before the logarithm, so loud frames decide: a hundredth of the played
        // energy gives -20 dB.
        level_db = played > 0 && heard > 0 ? 10.0 * std::log10(heard / played) : 0;
        echo_ = true;
    }

    std::lock_guard guard(reading_lock_);
    // Current values fall back to neutral ones without a match, while the peaks and longest
    // streaks only grow until `begin`.
    reading_.english_present = present;
    if (present) ++reading_.comparisons;
    reading_.score = present ? best : 0;
    reading_.contrast = present ? best - away : 0;
    reading_.delay_ms = present ? delay_ms : 0;
    reading_.speed = present ? SPEED[best_speed] : 1;
    reading_.hits = hits_;
    if (present) reading_.peak_score = std::max(reading_.peak_score, static_cast<double>(best));
    reading_.longest_hits = std::max(reading_.longest_hits, hits_);
    reading_.longest_strong_hits = std::max(reading_.longest_strong_hits, strong_hits_);
    if (confirmed) {
        reading_.echo = true;
        reading_.echo_delay_ms = delay_ms;
        reading_.echo_level_db = level_db;
    }
}

// Publishes the waveform stage's result and, if it confirms, latches the echo as `compare` does.
// The analysis itself runs outside the ring lock, so English can keep arriving meanwhile.
void EchoDetector::listen_waveform() {
    const EchoCoherence::Result& r = coherence_.analyse();
    double level_db = 0;
    if (r.confirmed) {
        echo_ = true;
        // The level reads both sample rings, hence the lock; it is released at the end of this
        // block, before `reading_lock_` is taken.
        std::lock_guard guard(ring_lock_);
        level_db = coherence_.level_db(r.by_room ? r.room_lag_samples : r.lag_samples);
    }
    std::lock_guard guard(reading_lock_);
    reading_.coherence_z = r.evaluated ? r.z : 0;
    // 16 samples make a millisecond, and the block by which English is laid early comes off: 4800
    // samples are 300 ms, less 100 gives 200.
    reading_.coherence_delay_ms = r.evaluated ? r.lag_samples / 16.0 - EARLY * HOP_MS : 0;
    reading_.coherence_hits = r.hits;
    reading_.peak_coherence_z = std::max(reading_.peak_coherence_z, reading_.coherence_z);
    reading_.longest_coherence_hits = std::max(reading_.longest_coherence_hits, r.hits);
    reading_.room_z = r.evaluated ? r.room_z : 0;
    reading_.peak_room_z = std::max(reading_.peak_room_z, reading_.room_z);
    reading_.longest_room_hits = std::max(reading_.longest_room_hits, r.room_hits);
    if (r.confirmed && !reading_.echo) {
        reading_.echo = true;
        reading_.echo_by_waveform = true;
        // The lag has to come from the same test that confirmed, as the start of the room's sum
        // and the single best peak can differ.
        reading_.echo_delay_ms = r.by_room ? r.room_lag_samples / 16.0 - EARLY * HOP_MS : reading_.coherence_delay_ms;
        reading_.echo_level_db = level_db;
    }
}

// Returns a copy made under the lock, so its fields belong together and the caller can keep it.
EchoReading EchoDetector::reading() const {
    std::lock_guard guard(reading_lock_);
    return reading_;
}

namespace {
// Kept to `scale` (10, 1000): divided last, so that 20.2 stays 20.2.
double rounded(double value, double scale) { return std::round(value * scale) / scale; }
}  // namespace

// Works on a reading already copied, so it takes no lock. `delay_ms` is the latest comparison's,
// `echo_delay_ms` the confirmed echo's.
boost::json::object EchoDetector::to_json(const EchoReading& r) {
    boost::json::object out;
    out["listening"] = r.listening;
    out["english_present"] = r.english_present;
    out["blocks"] = r.blocks;
    out["comparisons"] = r.comparisons;
    out["score"] = rounded(r.score, 1000);
    out["contrast"] = rounded(r.contrast, 1000);
    out["delay_ms"] = static_cast<long long>(std::lround(r.delay_ms));
    out["speed"] = rounded(r.speed, 1000);
    out["hits"] = r.hits;
    out["peak_score"] = rounded(r.peak_score, 1000);
    out["longest_hits"] = r.longest_hits;
    out["longest_strong_hits"] = r.longest_strong_hits;
    out["echo"] = r.echo;
    // Without an echo these keys and `echo_stage` are absent rather than zero, so a reader has to
    // check `echo` first.
    if (r.echo) {
        out["echo_delay_ms"] = static_cast<long long>(std::lround(r.echo_delay_ms));
        out["echo_level_db"] = rounded(r.echo_level_db, 10);
    }
    out["coherence_z"] = rounded(r.coherence_z, 100);
    out["coherence_delay_ms"] = rounded(r.coherence_delay_ms, 10);
    out["coherence_hits"] = r.coherence_hits;
    out["peak_coherence_z"] = rounded(r.peak_coherence_z, 100);
    out["longest_coherence_hits"] = r.longest_coherence_hits;
    out["room_z"] = rounded(r.room_z, 100);
    out["peak_room_z"] = rounded(r.peak_room_z, 100);
    out["longest_room_hits"] = r.longest_room_hits;
    if (r.echo) out["echo_stage"] = r.echo_by_waveform ? "waveform" : "envelope";
    return out;
}

// Meant for after a confirmation: it writes the event whether or not there is an echo. Here
// `delay_ms` is the confirmed echo's delay, unlike in `to_json`. For a waveform echo `score` and
// `contrast` are still the envelope's last values and may lie below its own thresholds.
boost::json::object EchoDetector::record() const {
    const EchoReading r = reading();
    boost::json::object out;
    out["event"] = "echo_detected";
    out["delay_ms"] = static_cast<long long>(std::lround(r.echo_delay_ms));
    out["level_db"] = rounded(r.echo_level_db, 10);
    out["score"] = rounded(r.score, 1000);
    out["contrast"] = rounded(r.contrast, 1000);
    out["speed"] = rounded(r.speed, 1000);
    out["stage"] = r.echo_by_waveform ? "waveform" : "envelope";
    out["coherence_z"] = rounded(r.coherence_z, 100);
    out["room_z"] = rounded(r.room_z, 100);
    return out;
}

}  // namespace quilmar

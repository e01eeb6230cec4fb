#include "echo_room.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <variant>

namespace engine_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* ENGLISH[] = {
    "Good evening everyone, and welcome back to the stream.",
    "Today we are going to cook a simple dinner together.",
    "First, cut the vegetables into small pieces and wash the rice.",
    "If you have any questions, please write them in the chat.",
    "Thank you so much for the follow, it really means a lot.",
    "Now the water is boiling, so we can add the noodles.",
};
constexpr const char* CHINESE =
    "大家晚上好，欢迎回到直播间。今天我们一起做一顿简单的晚饭。"
    "首先把蔬菜切成小块，然后把米洗干净。有问题的话请在聊天区留言。"
    "非常感谢大家的关注，这对我来说很重要。现在水开了，我们可以下面条了。";
constexpr const char* SOUNDCHECK[] = {"大家晚上好，欢迎回到直播间。", "今天我们一起做一顿简单的晚饭。", "有问题的话请在聊天区留言。"};
constexpr const char* OWN_ENGLISH = "Hello guys. Okay. Thank you. Let's go. Nice. See you tomorrow. Bye bye.";

Samples read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Samples out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                                      static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    }
    return out;
}

// espeak-ng into sox: raw s16le at `rate`, with sox's effects after.
Samples speak(const fs::path& dir, const std::string& name, const std::string& voice, const std::string& text,
              int rate, const std::string& effects) {
    const fs::path text_file = dir / (name + ".txt");
    std::ofstream(text_file) << text;
    const fs::path out = dir / (name + ".raw");
    const std::string command = "espeak-ng " + voice + " --stdout -f '" + text_file.string() +
                                "' 2>/dev/null | sox -q -t wav - -t raw -e signed -b 16 -c 1 -r " +
                                std::to_string(rate) + " '" + out.string() + "' " + effects + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return {};
    return read_raw(out);
}

void scale_to(Samples& samples, double target_db) {
    if (samples.empty()) return;
    const double gain = std::pow(10.0, (target_db - rms_db(samples)) / 20.0);
    for (auto& s : samples) s = static_cast<std::int16_t>(std::clamp(s * gain, -32768.0, 32767.0));
}

// Plucked notes of a slow chord progression with a bass, 16 kHz.
Samples music(double seconds) {
    const int rate = 16000;
    std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0F);
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    std::mt19937 random(7);
    const double beat = 0.25;
    for (int n = 0; n * beat < seconds - 1; ++n) {
        const auto& chord = chords[(n / 8) % 4];
        const int note = chord[random() % 3] + 12 * static_cast<int>(random() % 2);
        const double freq = 440.0 * std::pow(2.0, (note - 69) / 12.0);
        const auto begin = static_cast<std::size_t>(n * beat * rate);
        for (std::size_t i = 0; i < static_cast<std::size_t>(0.8 * rate) && begin + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            double v = 0;
            for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * freq * h * t) / (h * h);
            out[begin + i] += static_cast<float>(0.15 * v * std::exp(-4.0 * t));
        }
        if (n % 4 == 0) {
            const double bass = 440.0 * std::pow(2.0, (chord[0] - 24 - 69) / 12.0);
            for (std::size_t i = 0; i < static_cast<std::size_t>(beat * 4 * rate) && begin + i < out.size(); ++i) {
                const double t = static_cast<double>(i) / rate;
                out[begin + i] += static_cast<float>(0.2 * std::sin(2 * M_PI * bass * t) * std::exp(-1.5 * t));
            }
        }
    }
    Samples samples(out.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        samples[i] = static_cast<std::int16_t>(std::clamp(out[i] * 32767.0F, -32768.0F, 32767.0F));
    return samples;
}

Sounds make_sounds() {
    Sounds sounds;
    const fs::path dir = fs::temp_directory_path() / ("echo-room-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (std::size_t i = 0; i < std::size(ENGLISH); ++i) {
        // As the local gateway speaks: en-us at 160 words a minute, with the pause between sentences.
        Samples sentence = speak(dir, "en" + std::to_string(i), "-v en-us -s 160", ENGLISH[i], 24000, "");
        if (sentence.empty()) return {};
        sounds.english24.insert(sounds.english24.end(), sentence.begin(), sentence.end());
        sounds.english24.insert(sounds.english24.end(), 24000 * 7 / 10, 0);
    }
    sounds.chinese16 = speak(dir, "zh", "-v cmn -s 150", CHINESE, 16000, "speed 0.82");
    // Every pause longer than 40 ms taken out (sox: silence below 1 %, anywhere).
    sounds.chinese_continuous16 =
        speak(dir, "zhc", "-v cmn -s 150", CHINESE, 16000, "speed 0.82 silence -l 1 0.04 1% -1 0.04 1%");
    for (const char* sentence : SOUNDCHECK) {
        Samples spoken = speak(dir, "check", "-v cmn -s 150", sentence, 16000, "speed 0.82");
        sounds.soundcheck16.insert(sounds.soundcheck16.end(), spoken.begin(), spoken.end());
        sounds.soundcheck16.insert(sounds.soundcheck16.end(), 16000 * 3, 0);
    }
    sounds.own_english16 = speak(dir, "own", "-v en-gb-scotland -s 130 -p 70", OWN_ENGLISH, 16000, "pitch -300 speed 0.9");
    sounds.music16 = music(60);
    fs::remove_all(dir);
    if (sounds.chinese16.empty() || sounds.chinese_continuous16.empty() || sounds.own_english16.empty()) return {};
    // The English at the level the gateway delivers it; the streamer as loud in
    // the microphone as the English as it was handed to the feed.
    scale_to(sounds.english24, -20);
    scale_to(sounds.chinese16, -20);
    scale_to(sounds.chinese_continuous16, -20);
    scale_to(sounds.soundcheck16, -20);
    scale_to(sounds.own_english16, -20);
    scale_to(sounds.music16, -32);
    return sounds;
}

}  // namespace

const Sounds& Sounds::get() {
    static const Sounds sounds = make_sounds();
    return sounds;
}

std::string to_bytes(const Samples& samples, std::size_t from, std::size_t count) {
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = from; i < from + count && i < samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        out.push_back(static_cast<char>(v & 0xff));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

double rms_db(const Samples& samples) {
    // Over 20-ms frames louder than -50 dBFS: speech without its pauses.
    const std::size_t frame = 320;
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t start = 0; start + frame <= samples.size(); start += frame) {
        double energy = 0;
        for (std::size_t i = start; i < start + frame; ++i) energy += static_cast<double>(samples[i]) * samples[i];
        energy /= frame * 32768.0 * 32768.0;
        if (energy > 1e-5) {
            sum += energy;
            ++counted;
        }
    }
    return counted ? 10 * std::log10(sum / counted) : -100;
}

class EchoRoom::Stream final : public quilmar::CaptureStream {
public:
    explicit Stream(EchoRoom& room) : room_(room) {}
    void start() override { next_ = std::chrono::steady_clock::now(); }
    quilmar::ReadResult read(char* block, std::chrono::steady_clock::time_point) override {
        next_ += room_.period_;
        std::this_thread::sleep_until(next_);
        if (room_.before_block) room_.before_block(room_.blocks_);
        std::int16_t samples[quilmar::BLOCK_FRAMES];
        room_.fill(samples);
        for (std::size_t i = 0; i < quilmar::BLOCK_FRAMES; ++i) {
            const auto v = static_cast<std::uint16_t>(samples[i]);
            block[2 * i] = static_cast<char>(v & 0xff);
            block[2 * i + 1] = static_cast<char>(v >> 8);
        }
        ++room_.blocks_;
        return quilmar::ReadResult::block;
    }
    void stop() override { room_.stopped = true; }

private:
    EchoRoom& room_;
    std::chrono::steady_clock::time_point next_;
};

EchoRoom::EchoRoom(quilmar::obs_feed::Listener page, RoomPath path, Streamer streamer, std::chrono::milliseconds period)
    : page_(std::move(page)), path_(path), streamer_(streamer), period_(period) {
    // A small room: the direct sound, then 0.3 s of exponentially decaying
    // reflections (60 dB down at 0.3 s), coloured by a one-pole low-pass
    // like a small speaker; unit energy, so the gain sets the level.
    if (path_.reverb) {
        std::mt19937 random(3);
        std::normal_distribution<float> normal(0.0F, 1.0F);
        const int length = 16000 * 3 / 10;
        impulse_.assign(length, 0.0F);
        impulse_[0] = 1.0F;
        for (int n = 40; n < length; ++n)
            impulse_[n] = 0.5F * normal(random) * std::exp(-6.9F * static_cast<float>(n) / static_cast<float>(length));
        float state = 0;
        for (auto& v : impulse_) v = state = 0.6F * state + 0.4F * v;
    } else {
        impulse_.assign(1, 1.0F);
    }
    double energy = 0;
    for (float v : impulse_) energy += static_cast<double>(v) * v;
    for (auto& v : impulse_) v = static_cast<float>(v / std::sqrt(energy));
}

std::unique_ptr<quilmar::CaptureStream> EchoRoom::open(long long) { return std::make_unique<Stream>(*this); }

void EchoRoom::play_page() {
    // What the hub handed the page since the last block; a halt drops it all.
    while (auto item = page_->try_take()) {
        if (const auto* slice = std::get_if<quilmar::obs_feed::Slice>(&*item)) {
            const std::string& bytes = *slice->bytes;
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                    static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
                queued24_.push_back(static_cast<float>(v));
            }
        } else {
            queued24_.clear();
        }
    }
    // 100 ms of output; while the page holds sound it plays `page_speed` times faster.
    for (int i = 0; i < 2400; ++i) {
        if (queued24_.size() < 2) {
            queued24_.clear();
            page_position_ = 0;
            played24_.push_back(0);
            continue;
        }
        const auto whole = static_cast<std::size_t>(page_position_);
        const double frac = page_position_ - static_cast<double>(whole);
        played24_.push_back(static_cast<float>(queued24_[0] * (1 - frac) + queued24_[1] * frac));
        page_position_ += path_.page_speed;
        while (page_position_ >= 1.0 && !queued24_.empty()) {
            queued24_.pop_front();
            page_position_ -= 1.0;
        }
    }
    // To 16 kHz: a short low-pass, then every 1.5th sample.
    while (true) {
        const double at = static_cast<double>(played16_.size()) * 1.5;
        const auto i = static_cast<std::size_t>(at);
        if (i + 2 >= played24_.size()) break;
        const double frac = at - static_cast<double>(i);
        const auto smooth = [&](std::size_t k) {
            const float before = k > 0 ? played24_[k - 1] : 0.0F;
            return 0.25F * before + 0.5F * played24_[k] + 0.25F * played24_[k + 1];
        };
        played16_.push_back(static_cast<float>(smooth(i) * (1 - frac) + smooth(i + 1) * frac));
    }
}

void EchoRoom::fill(std::int16_t* block) {
    play_page();
    const long long start = static_cast<long long>(blocks_) * static_cast<long long>(quilmar::BLOCK_FRAMES);
    const auto delay = static_cast<long long>(path_.delay_ms * 16);
    const float gain = static_cast<float>(std::pow(10.0, path_.gain_db / 20.0));
    const float own_gain = static_cast<float>(std::pow(10.0, path_.streamer_db / 20.0));
    const Sounds& sounds = Sounds::get();
    for (std::size_t i = 0; i < quilmar::BLOCK_FRAMES; ++i) {
        const long long n = start + static_cast<long long>(i);
        float echo = 0;
        if (path_.feedback) {
            for (std::size_t k = 0; k < impulse_.size(); ++k) {
                const long long at = n - delay - static_cast<long long>(k);
                if (at < 0) break;
                if (at < static_cast<long long>(played16_.size())) echo += impulse_[k] * played16_[at];
            }
            if (echo != 0 && first_echo_ < 0) first_echo_ = n;
        }
        float own = 0;
        const auto pick = [&](const Samples& s) {
            return s.empty() ? 0.0F : static_cast<float>(s[(streamer_offset_ + i) % s.size()]);
        };
        const bool continuous =
            streamer_ == Streamer::chinese_continuous || streamer_ == Streamer::chinese_continuous_and_english_words;
        if (streamer_ == Streamer::soundcheck) own += pick(sounds.soundcheck16);
        else if (continuous) own += pick(sounds.chinese_continuous16);
        else if (streamer_ != Streamer::silent && streamer_ != Streamer::music) own += pick(sounds.chinese16);
        if (streamer_ == Streamer::music) own += pick(sounds.music16);
        if (streamer_ == Streamer::chinese_and_english_words || streamer_ == Streamer::chinese_continuous_and_english_words)
            own += pick(sounds.own_english16);
        if (streamer_ == Streamer::chinese_and_music) own += pick(sounds.music16);
        // Self-noise at about -66 dBFS.
        noise_state_ = noise_state_ * 1664525U + 1013904223U;
        const float noise = (static_cast<float>(noise_state_ >> 8) / 16777216.0F - 0.5F) * 55.0F;
        block[i] = static_cast<std::int16_t>(std::clamp(gain * echo + own_gain * own + noise, -32768.0F, 32767.0F));
    }
    streamer_offset_ += quilmar::BLOCK_FRAMES;
}

}  // namespace engine_test

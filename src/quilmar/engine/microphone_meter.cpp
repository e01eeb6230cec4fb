#include "quilmar/engine/microphone_meter.hpp"

#include "quilmar/engine/engine.hpp"
#include "request_error/request_error.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quilmar {
namespace {

double to_db(double ratio) {
    return ratio > 1e-5 ? 20.0 * std::log10(ratio) : -100.0;
}

// One decimal place: what the page shows.
double rounded(double db) {
    return std::round(db * 10.0) / 10.0;
}

boost::json::object reading_object(const char* source, const MicrophoneLevel& level) {
    return {{"source", source},
            {"level_db", rounded(level.level_db)},
            {"peak_db", rounded(level.peak_db)},
            {"speech", level.speech}};
}

}  // namespace

void LevelMeter::reset() {
    std::lock_guard guard(mutex_);
    level_ = {};
    noise_db_.reset();
    hold_ = 0;
    latest_.reset();
}

MicrophoneLevel LevelMeter::take(std::string_view block) {
    const std::size_t samples = block.size() / 2;
    if (samples == 0) return {};
    double sum = 0;
    int peak = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, block.data() + 2 * i, 2);
        sum += static_cast<double>(sample) * sample;
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    const double level = to_db(std::sqrt(sum / static_cast<double>(samples)) / 32768.0);
    std::lock_guard guard(mutex_);
    // The noise floor starts at a quiet room's, follows quieter blocks at
    // once and rises slowly (5 dB a second), so that the pauses between
    // words keep it down.
    noise_db_ = std::min(level, noise_db_.value_or(QUIET_ROOM_DBFS) + 0.5);
    const bool loud = level >= SPEECH_FLOOR_DBFS && level >= *noise_db_ + SPEECH_ABOVE_NOISE_DB;
    if (loud) hold_ = SPEECH_HOLD_BLOCKS;
    const bool speech = loud || hold_ > 0;
    if (!loud && hold_ > 0) --hold_;
    level_ = {level, to_db(peak / 32768.0), speech};
    latest_ = std::chrono::steady_clock::now();
    return {level, level_.peak_db, loud};
}

MicrophoneLevel LevelMeter::reading() const {
    std::lock_guard guard(mutex_);
    return level_;
}

std::optional<std::chrono::steady_clock::time_point> LevelMeter::latest() const {
    std::lock_guard guard(mutex_);
    return latest_;
}

namespace {

class MeteredStream final : public CaptureStream {
public:
    MeteredStream(std::unique_ptr<CaptureStream> stream, std::shared_ptr<LevelMeter> meter)
        : stream_(std::move(stream)), meter_(std::move(meter)) {}
    void start() override { stream_->start(); }
    ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
        const ReadResult result = stream_->read(block, deadline);
        if (result == ReadResult::block || result == ReadResult::overflow)
            meter_->take(std::string_view(block, BLOCK_BYTES));
        return result;
    }
    void stop() override { stream_->stop(); }

private:
    std::unique_ptr<CaptureStream> stream_;
    std::shared_ptr<LevelMeter> meter_;
};

class MeteredDevice final : public CaptureDevice {
public:
    MeteredDevice(std::shared_ptr<CaptureDevice> device, std::shared_ptr<LevelMeter> meter)
        : device_(std::move(device)), meter_(std::move(meter)) {}
    void ensure_access() override { device_->ensure_access(); }
    std::unique_ptr<CaptureStream> open(long long device_index) override {
        auto stream = device_->open(device_index);
        meter_->reset();
        return std::make_unique<MeteredStream>(std::move(stream), meter_);
    }

private:
    std::shared_ptr<CaptureDevice> device_;
    std::shared_ptr<LevelMeter> meter_;
};

}  // namespace

std::shared_ptr<CaptureDevice> metered_capture(std::shared_ptr<CaptureDevice> device,
                                               std::shared_ptr<LevelMeter> meter) {
    return std::make_shared<MeteredDevice>(std::move(device), std::move(meter));
}

boost::json::object microphone_level_route(Engine& engine, CaptureDevice& device, const LevelMeter& run_meter,
                                           LevelMeter& look_meter, const boost::json::object& body) {
    if (engine.running()) return reading_object("run", run_meter.reading());
    const auto* id = body.if_contains("input_device");
    if (id == nullptr || !id->is_int64()) throw RequestError("请选择麦克风");
    device.ensure_access();
    // A look: the device alone, for a third of a second; no gateway, no feed.
    auto stream = device.open(id->as_int64());
    stream->start();
    std::array<char, BLOCK_BYTES> block{};
    MicrophoneLevel seen;
    std::chrono::seconds allowance = CAPTURE_FIRST_READ_DEADLINE;
    for (int i = 0; i < LOOK_BLOCKS; ++i) {
        const ReadResult result = stream->read(block.data(), std::chrono::steady_clock::now() + allowance);
        allowance = CAPTURE_READ_DEADLINE;
        if (result == ReadResult::silent || result == ReadResult::gone) {
            stream->stop();
            throw AudioError("麦克风没有声音数据，请检查设备。");
        }
        const MicrophoneLevel heard = look_meter.take(std::string_view(block.data(), block.size()));
        seen.level_db = std::max(seen.level_db, heard.level_db);
        seen.peak_db = std::max(seen.peak_db, heard.peak_db);
        seen.speech = seen.speech || heard.speech;
    }
    stream->stop();
    return reading_object("look", seen);
}

}  // namespace quilmar

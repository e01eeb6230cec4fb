// bench_capture_loop: what one capture block costs the translation run on
// real components, and what the whole process spends while translating.
//
// A private PulseAudio daemon (a muted null sink, a virtual microphone that
// speaks Chinese in a loop), PortAudio capturing from it through ALSA's
// "pulse" device, the Linux output guard, the hub with one draining OBS
// listener, and the local_gateway program in its soundcheck mode. The
// microphone is wrapped so that the time from the return of one read to the
// start of the next - the guard check, the hub status, the send to the
// gateway and the counter - is measured for every block.
//
// Usage: bench_capture_loop [seconds]   (default 25)
#include "live_support.hpp"
#include "local_gateway_process.hpp"
#include "test_pulse/pulse_daemon.hpp"

#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine.hpp"

#include <boost/json/serialize.hpp>
#include <portaudio.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Translates looped speech with the real engine and measures the run from inside. Wrappers around
// the microphone stream and the output guard forward the calls and put their timings into two
// `BlockTimes`, which keep samples only while recording is switched on. The main function sets up
// the sound server, the gateway, PortAudio and the engine in that order, waits for the translating
// state, records for the asked number of seconds, then stops the engine and prints the figures. A
// run without measured blocks or with a final error exits with 1.
constexpr const char* GATEWAY_TOKEN = "bench_Token-1";

// Per-block handling times, in microseconds.
class BlockTimes {
public:
    // Samples outside the recording window are dropped, which keeps start-up and shutdown out of
    // the figures. The lock is needed because the capture thread adds while the main thread
    // switches recording and reads.
    void add(double micros) {
        std::lock_guard guard(mutex_);
        if (recording_) times_.push_back(micros);
    }
    void record(bool on) {
        std::lock_guard guard(mutex_);
        recording_ = on;
    }
    std::vector<double> take() {
        std::lock_guard guard(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    bool recording_ = false;
    std::vector<double> times_;
};

class TimedStream final : public quilmar::CaptureStream {
public:
    TimedStream(std::unique_ptr<quilmar::CaptureStream> inner, BlockTimes& times)
        : inner_(std::move(inner)), times_(times) {}
    void start() override { inner_->start(); }
    quilmar::ReadResult read(char* block, std::chrono::steady_clock::time_point deadline) override {
        const auto entered = Clock::now();
        // The sample runs from the end of the last read to the start of this one, so time spent
        // waiting for audio is left out: a return at 100.0 ms and a call at 100.4 ms give 400 us.
        // The first read has nothing before it and adds no sample.
        if (returned_) times_.add(std::chrono::duration<double, std::micro>(entered - *returned_).count());
        const auto result = inner_->read(block, deadline);
        returned_ = Clock::now();
        return result;
    }
    void stop() override { inner_->stop(); }

private:
    std::unique_ptr<quilmar::CaptureStream> inner_;
    BlockTimes& times_;
    std::optional<Clock::time_point> returned_;
};

class TimedDevice final : public quilmar::CaptureDevice {
public:
    explicit TimedDevice(BlockTimes& times) : inner_(quilmar::portaudio_capture()), times_(times) {}
    std::unique_ptr<quilmar::CaptureStream> open(long long index) override {
        // Every opened stream gets a wrapper with an empty `returned_`, so the gap between two
        // streams is not counted as a block.
        return std::make_unique<TimedStream>(inner_->open(index), times_);
    }

private:
    std::shared_ptr<quilmar::CaptureDevice> inner_;
    BlockTimes& times_;
};

// The platform's guard, with the time of every read recorded.
class TimedGuard final : public audio_safety::OutputSafety {
public:
    TimedGuard(std::unique_ptr<audio_safety::OutputSafety> inner, BlockTimes& times)
        : inner_(std::move(inner)), times_(times) {}

protected:
    audio_safety::OutputCheck read_outputs() override {
        const auto started = Clock::now();
        // The inner guard does the real listing; its time is also contained in the block sample
        // taken by `TimedStream`.
        auto check = inner_->snapshot();
        times_.add(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        return check;
    }
    const char* failure_message() const noexcept override { return ""; }

private:
    std::unique_ptr<audio_safety::OutputSafety> inner_;
    BlockTimes& times_;
};

// Adds user and system time of all threads in this process, the OBS drain included, but not of
// other processes such as the gateway. 1.7 s user and 0.5 s system give 2.2 s.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Nearest rank: of 250 samples, 0.5 takes index 125 and 0.99 index 247. No samples give 0, so the
// report can still be printed.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

std::string text(const boost::json::object& snapshot, const char* member) {
    return boost::json::serialize(snapshot.at(member));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 25;
    const auto speech = engine_live::speech_pcm("大家好，欢迎来到今天的直播。我们马上开始。", 1500);
    if (speech.empty()) {
        std::cerr << "bench_capture_loop: espeak-ng and sox are needed\n";
        return 1;
    }

    test_pulse::PulseDaemon pulse({"speakers"});
    pulse.add_pipe_source("microphone", speech, test_pulse::AfterEnd::loop);
    pulse.set_default_source("microphone");
    pulse.set_all_sinks_mute(true);
    pulse.export_environment();  // before PortAudio and the guard meet the sound server

    test_support::LocalGatewayProcess gateway(GATEWAY_TOKEN);
    setenv("LIVE_TRANSLATOR_GATEWAY_URL", gateway.url().c_str(), 1);

    if (Pa_Initialize() != paNoError) {
        std::cerr << "bench_capture_loop: PortAudio did not start\n";
        return 1;
    }
    // "pulse" wins wherever it stands in the list: with "default" at 3 and "pulse" at 5, 3 is
    // taken first and then replaced; the other way round "default" is passed over. A negative
    // device count, PortAudio's sign of an error, skips the loop and leaves `paNoDevice`.
    PaDeviceIndex input = paNoDevice;
    for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info && info->maxInputChannels > 0 && std::string(info->name) == "pulse") input = i;
        if (info && info->maxInputChannels > 0 && input == paNoDevice && std::string(info->name) == "default") input = i;
    }
    if (input == paNoDevice) {
        std::cerr << "bench_capture_loop: no \"pulse\" or \"default\" capture device\n";
        return 1;
    }

    int status = 0;
    {
        // Both are declared before the engine, so they are destroyed after it; its wrappers hold
        // references to them. The scope itself ends before `Pa_Terminate`, so that the engine is
        // gone by the time PortAudio shuts down.
        BlockTimes times;
        BlockTimes guard_times;
        quilmar::obs_feed::Broadcast hub;
        auto listener = hub.subscribe();
        std::atomic<bool> draining{true};
        std::atomic<long long> obs_bytes{0};
        std::thread obs_page([&] {
            while (draining) {
                if (auto item = listener->take_for(50ms))
                    if (auto* slice = std::get_if<quilmar::obs_feed::Slice>(&*item)) obs_bytes += slice->bytes->size();
            }
        });

        quilmar::Engine engine(hub, std::make_unique<TimedGuard>(audio_safety::create_safety(), guard_times),
                               std::make_shared<TimedDevice>(times));
        engine.start(GATEWAY_TOKEN, "bench", input, -1, {{"直播", "live stream"}});
        const auto started = Clock::now();
        // The text must equal the engine's state message exactly, or the wait lasts its full 20 s.
        // Measuring goes ahead even then, and the check at the end decides the exit code.
        while (engine.snapshot().at("state") != "翻译中，请对着麦克风说中文" && Clock::now() - started < 20s)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(1s);  // past the first blocks

        times.record(true);
        guard_times.record(true);
        const double cpu_before = cpu_seconds();
        const auto wall_before = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = cpu_seconds() - cpu_before;
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        times.record(false);
        guard_times.record(false);
        // Taken before `stop`, so it shows the run while it is live; `end` is read once `running`
        // is false and supplies the final error and usage.
        const auto during = engine.snapshot();

        engine.stop();
        while (engine.running()) std::this_thread::sleep_for(20ms);
        const auto end = engine.snapshot();
        // The listener is drained until the engine has ended. The join comes before `unsubscribe`
        // and the report, so that nobody is still taking from the queue and `obs_bytes` no longer
        // changes.
        draining = false;
        obs_page.join();
        hub.unsubscribe(listener);

        const auto blocks = times.take();
        std::printf("bench_capture_loop: %d s of translation, %zu blocks measured\n", seconds, blocks.size());
        std::printf("  per block (guard check + hub status + send + count): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    percentile(blocks, 0.5) / 1000, percentile(blocks, 0.99) / 1000,
                    blocks.empty() ? 0.0 : *std::max_element(blocks.begin(), blocks.end()) / 1000);
        const auto guard_reads = guard_times.take();
        std::printf("  of which the output check (PulseAudio sinks): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    percentile(guard_reads, 0.5) / 1000, percentile(guard_reads, 0.99) / 1000,
                    guard_reads.empty() ? 0.0 : *std::max_element(guard_reads.begin(), guard_reads.end()) / 1000);
        // 1.25 s of CPU in 25 s prints as 5 %; with several busy threads the figure can pass 100.
        std::printf("  process CPU while translating: %.2f %% of one core (%.3f s CPU in %.3f s)\n", 100 * cpu / wall,
                    cpu, wall);
        std::printf("  during: state %s, input_audio_bytes %s, audio_bytes %s, broadcast_bytes %s\n",
                    text(during, "state").c_str(), text(during, "input_audio_bytes").c_str(),
                    text(during, "audio_bytes").c_str(), text(during, "broadcast_bytes").c_str());
        std::printf("  end: error %s, usage %s, OBS page received %lld bytes\n", text(end, "error").c_str(),
                    text(end, "usage").c_str(), obs_bytes.load());
        if (blocks.empty() || end.at("error") != "") status = 1;
    }
    Pa_Terminate();
    return status;
}

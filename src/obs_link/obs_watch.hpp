// ObsWatch: what the program knows of its English in OBS while the link is
// up. It finds the input that carries the English (the program's voice
// source, recognised by its address, or the input the streamer named), runs
// the live checks on it (exists, active, "Control audio via OBS", "Shutdown
// source when not visible", mute, volume, monitoring; settings merged over
// the kind's defaults), and runs them again as soon as OBS reports a change
// (events), so a change in OBS shows within a second. During a run it reads
// OBS's own meter of that input (InputVolumeMeters, subscribed only then),
// says so when English goes out and OBS hears nothing, and, when the switch
// is on and OBS streams, sends each finished English sentence as a stream
// caption. Its own thread, "obs-watch", does every request; the link's
// thread only hands it events.
#pragma once

#include "obs_link/caption_sentences.hpp"
#include "obs_link/link.hpp"
#include "obs_link/program_sources.hpp"

#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace obs_link {

// What the translation engine shows of its run, read a few times a second.
struct RunView {
    bool running = false;
    std::uint64_t broadcast_bytes = 0;  // English handed to the OBS feed
    std::string transcript;
};
using RunReader = std::function<RunView()>;

struct Check {
    std::string id;  // "exists", "active", "audio_via_obs", "keep_running", "unmuted", "volume", "monitoring"
    bool ok = false;
    std::string text;
    bool fixable = false;  // "exists" is fixed by the set-up, the others by apply_fix
};

struct WatchView {
    bool linked = false;
    std::optional<FoundInput> input;  // the input that carries the English
    std::optional<std::string> carrier;
    std::vector<Check> checks;
    std::optional<double> meter_db;  // OBS's peak of the input, fresh within the last second
    std::optional<std::string> hears_nothing;
    bool streaming = false;
    bool stream_captions = false;
    int captions_sent = 0;
};

inline constexpr const char* TEXT_HEARS_NOTHING = "OBS 听不到英文：英文已送出几秒，OBS 的音量表却一直没有动静。";

struct WatchOptions {
    PageAddresses pages;
    RunReader run;
    // OBS's meter silent for this long while English went out in it (at
    // least `heard_at_least` of it, answers and their pauses alike, up to the
    // page's lag before now): say so.
    std::chrono::milliseconds silent_after{5000};
    std::chrono::milliseconds heard_at_least{1500};
    std::chrono::milliseconds page_lag{1000};
    std::uint64_t english_bytes_per_second = 48000;  // translated PCM: 24 kHz mono s16
    // Below this peak OBS's meter counts as silent.
    double silent_db = -60.0;
};

class ObsWatch {
public:
    ObsWatch(ObsLink& link, WatchOptions options);
    ~ObsWatch();
    ObsWatch(const ObsWatch&) = delete;
    ObsWatch& operator=(const ObsWatch&) = delete;

    // Takes the link's listeners and starts the thread (start the link after);
    // `options` replace the constructor's when given.
    void start(std::optional<WatchOptions> options = std::nullopt);
    // Ends the link's thread too, which calls into this object.
    void stop();

    void set_carrier(std::optional<std::string> name);
    void set_stream_captions(bool on);

    WatchView view() const;
    SetupResult set_up(bool captions);
    // The fix of the check `id` on the input that carries the English.
    SetupResult fix(const std::string& id);

private:
    void run();
    void refresh();
    void tick(std::chrono::steady_clock::time_point now);
    void on_event(const std::string& type, const boost::json::object& data);

    ObsLink& link_;
    WatchOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool dirty_ = true;
    WatchView view_;
    std::string watched_;  // the carrier's name, for the meter events
    std::optional<std::chrono::steady_clock::time_point> meter_at_;
    std::optional<std::chrono::steady_clock::time_point> loud_at_;
    std::uint64_t stream_events_ = 0;  // StreamStateChanged events so far

    // Worker-only state.
    // The English handed to the OBS feed so far, sampled at each tick.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> sent_;
    bool was_running_ = false;
    CaptionSentences sentences_;

    std::thread thread_;
};

}  // namespace obs_link

#include "obs_link/obs_watch.hpp"

#include "platform/platform.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>

namespace obs_link {
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TICK = 200ms;
constexpr auto REFRESH_EVERY = 400ms;  // some changes (settings, monitoring in OBS 29) bring no event
constexpr auto METER_FRESH = 1s;

std::string text_of(const json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

bool bool_of(const json::object& object, const char* key, bool otherwise) {
    const auto* value = object.if_contains(key);
    return value && value->is_bool() ? value->as_bool() : otherwise;
}

double number_of(const json::object& object, const char* key, double otherwise) {
    const auto* value = object.if_contains(key);
    return value && value->is_number() ? value->to_number<double>() : otherwise;
}

std::string decibels(double db) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", db);
    return text;
}

// The checks of one input, asked of OBS now.
std::vector<Check> checks_of(ObsLink& link, const FoundInput& input, bool carrier) {
    std::vector<Check> checks;
    const std::string quoted = "“" + input.name + "”";
    checks.push_back({"exists", true,
                      (carrier ? "承载英文的来源 " : "英文译音来源 ") + quoted + " 在 OBS 中", false});

    const auto active = link.request("GetSourceActive", {{"sourceName", input.name}});
    if (bool_of(active, "videoActive", false))
        checks.push_back({"active", true, "在正在直播的场景中", true});
    else
        checks.push_back({"active", false, "不在正在直播的场景中（或被隐藏）：观众听不到英文。", true});

    if (input.kind == BROWSER_SOURCE_KIND) {
        const auto settings = merged_settings(link, input);
        if (bool_of(settings, "reroute_audio", false))
            checks.push_back({"audio_via_obs", true, "已勾选 “通过 OBS 控制音频”", true});
        else
            checks.push_back({"audio_via_obs", false,
                              "没有勾选 “通过 OBS 控制音频”：英文在已静音的电脑输出上播放，进不了直播。", true});
        if (!bool_of(settings, "shutdown", false))
            checks.push_back({"keep_running", true, "未勾选 “不可见时关闭源”", true});
        else
            checks.push_back({"keep_running", false, "勾选了 “不可见时关闭源”：切换场景时译音会中断。", true});
    }

    const auto mute = link.request("GetInputMute", {{"inputName", input.name}});
    if (!bool_of(mute, "inputMuted", false))
        checks.push_back({"unmuted", true, "在 OBS 混音器中未静音", true});
    else
        checks.push_back({"unmuted", false, "在 OBS 混音器中被静音：观众听不到英文。", true});

    const auto volume = link.request("GetInputVolume", {{"inputName", input.name}});
    const double mul = number_of(volume, "inputVolumeMul", 1.0);
    if (mul > 0.0)
        checks.push_back({"volume", true, "OBS 混音器音量 " + decibels(20.0 * std::log10(mul)) + " dB", true});
    else
        checks.push_back({"volume", false, "OBS 混音器音量调到了最低（-∞）：观众听不到英文。", true});

    const auto monitor = link.request("GetInputAudioMonitorType", {{"inputName", input.name}});
    const std::string type = text_of(monitor, "monitorType");
    if (type == MONITOR_AND_OUTPUT)
        checks.push_back({"monitoring", false,
                          "音频监听是 “监听并输出”：英文会从这台电脑外放，可能又被麦克风收进去。", true});
    else if (type == MONITOR_ONLY)
        checks.push_back({"monitoring", false, "音频监听是 “仅监听（输出静音）”：英文进不了直播。", true});
    else
        checks.push_back({"monitoring", true, "音频监听已关闭", true});
    return checks;
}

}  // namespace

ObsWatch::ObsWatch(ObsLink& link, WatchOptions options) : link_(link), options_(std::move(options)) {}

ObsWatch::~ObsWatch() {
    stop();
}

void ObsWatch::start(std::optional<WatchOptions> options) {
    if (options && !thread_.joinable()) options_ = std::move(*options);
    link_.set_listeners([this](const std::string& type, const json::object& data) { on_event(type, data); },
                        [this](LinkState) {
                            std::lock_guard lock(mutex_);
                            dirty_ = true;
                            wake_.notify_all();
                        });
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] {
        platform::name_this_thread("obs-watch");
        run();
    });
}

void ObsWatch::stop() {
    // The link's thread calls into this object: it ends first.
    link_.stop();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void ObsWatch::set_carrier(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    view_.carrier = std::move(name);
    dirty_ = true;
    wake_.notify_all();
}

void ObsWatch::set_stream_captions(bool on) {
    std::lock_guard lock(mutex_);
    view_.stream_captions = on;
    wake_.notify_all();
}

WatchView ObsWatch::view() const {
    std::lock_guard lock(mutex_);
    WatchView view = view_;
    if (!meter_at_ || Clock::now() - *meter_at_ > METER_FRESH) view.meter_db.reset();
    return view;
}

void ObsWatch::on_event(const std::string& type, const json::object& data) {
    // On the link's thread: note it and hand the work to our own.
    std::lock_guard lock(mutex_);
    if (type == "InputVolumeMeters") {
        if (watched_.empty()) return;
        const auto* inputs = data.if_contains("inputs");
        if (!inputs || !inputs->is_array()) return;
        for (const auto& entry : inputs->as_array()) {
            if (!entry.is_object() || text_of(entry.as_object(), "inputName") != watched_) continue;
            double peak = 0.0;
            if (const auto* levels = entry.as_object().if_contains("inputLevelsMul"); levels && levels->is_array())
                for (const auto& channel : levels->as_array())
                    if (channel.is_array() && channel.as_array().size() >= 2 && channel.as_array()[1].is_number())
                        peak = std::max(peak, channel.as_array()[1].to_number<double>());
            const double db = peak > 0.0 ? std::max(20.0 * std::log10(peak), -100.0) : -100.0;
            const auto now = Clock::now();
            view_.meter_db = db;
            meter_at_ = now;
            if (db > options_.silent_db) loud_at_ = now;
        }
        return;
    }
    if (type == "StreamStateChanged") {
        view_.streaming = bool_of(data, "outputActive", false);
        ++stream_events_;
    }
    dirty_ = true;
    wake_.notify_all();
}

void ObsWatch::run() {
    auto refreshed = Clock::now() - REFRESH_EVERY;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, TICK, [this] { return stopping_ || dirty_; });
            if (stopping_) return;
        }
        const auto now = Clock::now();
        bool refresh_now = now - refreshed >= REFRESH_EVERY;
        {
            std::lock_guard lock(mutex_);
            refresh_now = refresh_now || dirty_;
            dirty_ = false;
        }
        if (refresh_now) {
            refresh();
            refreshed = Clock::now();
        }
        tick(Clock::now());
    }
}

void ObsWatch::refresh() {
    std::optional<std::string> carrier;
    std::uint64_t stream_events;
    {
        std::lock_guard lock(mutex_);
        carrier = view_.carrier;
        stream_events = stream_events_;
    }
    WatchView fresh;
    bool streaming = false;
    try {
        if (!link_.connected()) throw LinkDown();
        fresh.linked = true;
        if (carrier) {
            try {
                const auto settings = link_.request("GetInputSettings", {{"inputName", *carrier}});
                fresh.input = FoundInput{*carrier, text_of(settings, "inputKind")};
            } catch (const RequestFailed&) {
                fresh.checks.push_back(
                    {"exists", false, "OBS 中没有名为 “" + *carrier + "” 的来源，请检查名称（区分大小写）。", false});
            }
        } else {
            fresh.input = find_program_source(link_, Page::voice);
            if (!fresh.input)
                fresh.checks.push_back({"exists", false, "OBS 中还没有英文译音来源：请点 “一键设置 OBS”。", true});
        }
        if (fresh.input) fresh.checks = checks_of(link_, *fresh.input, carrier.has_value());
        streaming = bool_of(link_.request("GetStreamStatus"), "outputActive", false);
    } catch (const std::exception&) {
        // The link went down meanwhile (or the input went away): shown as not linked
        // until the next refresh, which an event or the link's state brings at once.
        if (!link_.connected()) fresh = WatchView{};
    }
    std::lock_guard lock(mutex_);
    view_.linked = fresh.linked;
    view_.input = fresh.input;
    view_.checks = std::move(fresh.checks);
    // An event that came meanwhile is newer than what was asked.
    if (!fresh.linked) view_.streaming = false;
    else if (stream_events == stream_events_) view_.streaming = streaming;
    const std::string watched = fresh.input ? fresh.input->name : std::string();
    if (watched != watched_) {
        watched_ = watched;
        view_.meter_db.reset();
        meter_at_.reset();
        loud_at_.reset();
    }
}

void ObsWatch::tick(Clock::time_point now) {
    const RunView run = options_.run ? options_.run() : RunView{};
    const bool started = run.running && !was_running_;
    const bool ended = !run.running && was_running_;
    was_running_ = run.running;
    if (started) {
        sent_.clear();
        sentences_.reset();
        std::lock_guard lock(mutex_);
        loud_at_.reset();
        view_.captions_sent = 0;
    }

    // OBS's meter only while a translation runs: about 20 events a second.
    link_.subscribe(run.running ? LinkOptions{}.subscriptions | events::INPUT_VOLUME_METERS
                                : LinkOptions{}.subscriptions);

    // How much English went out between `silent_after` and `page_lag` ago.
    sent_.emplace_back(now, run.broadcast_bytes);
    while (sent_.size() > 2 && sent_[1].first <= now - options_.silent_after) sent_.pop_front();
    const auto sent_by = [&](Clock::time_point at) {
        std::uint64_t bytes = sent_.front().second;
        for (const auto& [when, total] : sent_)
            if (when <= at) bytes = total;
        return bytes;
    };
    const bool long_enough = sent_.front().first <= now - options_.silent_after;
    const std::uint64_t sent = long_enough ? sent_by(now - options_.page_lag) - sent_by(now - options_.silent_after) : 0;
    const bool english_went_out =
        sent * 1000 >= options_.english_bytes_per_second * static_cast<std::uint64_t>(options_.heard_at_least.count());

    std::vector<std::string> captions;
    bool send_captions = false;
    {
        std::lock_guard lock(mutex_);
        std::optional<std::string> silent;
        if (run.running && view_.linked && view_.input && english_went_out &&
            (!loud_at_ || now - *loud_at_ >= options_.silent_after)) {
            std::string text = TEXT_HEARS_NOTHING;
            for (const auto& check : view_.checks) {
                if (!check.ok) {
                    text += "可能的原因：" + check.text;
                    break;
                }
            }
            silent = std::move(text);
        }
        view_.hears_nothing = std::move(silent);
        send_captions = view_.stream_captions && view_.streaming && view_.linked;
    }
    if (run.running || ended) captions = sentences_.feed(run.transcript, ended);
    if (!send_captions) return;
    for (const auto& sentence : captions) {
        try {
            link_.request("SendStreamCaption", {{"captionText", sentence}});
            std::lock_guard lock(mutex_);
            ++view_.captions_sent;
        } catch (const std::exception&) {
            // Not streaming any more, or the link dropped: the caption is lost.
        }
    }
}

SetupResult ObsWatch::set_up(bool captions) {
    std::optional<std::string> carrier;
    {
        std::lock_guard lock(mutex_);
        carrier = view_.carrier;
    }
    SetupResult result = obs_link::set_up(link_, options_.pages, captions, carrier);
    std::lock_guard lock(mutex_);
    dirty_ = true;
    wake_.notify_all();
    return result;
}

SetupResult ObsWatch::fix(const std::string& id) {
    const auto which = fix_of(id);
    std::optional<FoundInput> input;
    {
        std::lock_guard lock(mutex_);
        input = view_.input;
    }
    if (!which || !input) return {false, "没有可以修复的设置。"};
    SetupResult result{true, "已修复。"};
    try {
        apply_fix(link_, input->name, *which);
    } catch (const RequestFailed&) {
        result = {false, TEXT_SETUP_FAILED};
    } catch (const LinkDown&) {
        result = {false, TEXT_NOT_LINKED};
    }
    // Shown at once rather than at the next event.
    refresh();
    return result;
}

}  // namespace obs_link

// Broadcast: the fan-out hub of the OBS audio feed. Owns the set of listener
// queues (one per connected OBS page), cuts each chunk of translated PCM into
// slices and puts them into every queue with one bounded delivery budget per
// chunk, drops a page that falls behind, and keeps what the status shows of
// the OBS side: the OBS issue, the playback metric and the playout report.
//
// Locks: `send_lock` (only `send` takes it) comes before `lock`; `lock` is held
// only for short steps and never while sleeping. A listener queue has its own
// mutex, taken inside `lock` for puts and alone for takes.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <variant>

namespace quilmar::obs_feed {

inline constexpr std::size_t QUEUE_CAPACITY = 80;             // items per listener queue
inline constexpr std::size_t SLICE_BYTES = 9600;              // 0.2 s of 24 kHz mono s16le
inline constexpr std::chrono::milliseconds SEND_LOCK_WAIT{1100};
inline constexpr double DELIVERY_BUDGET = 1.0;                // seconds, one per `send` call
inline constexpr std::chrono::milliseconds RETRY_PAUSE{5};
inline constexpr double METRIC_FRESHNESS = 4.0;               // seconds
inline constexpr double MAX_QUEUED_SECONDS = 30.1;
inline constexpr std::int64_t MAX_REPORTED_GAPS = 10000;

inline constexpr const char* ISSUE_SEND_BLOCKED = "OBS 译音发送阻塞，已暂停翻译；请检查 OBS。";
inline constexpr const char* ISSUE_BACKLOG = "OBS 译音积压，已暂停翻译；这段声音可能丢失，请检查 OBS。";
inline constexpr const char* INVALID_PLAYER_STATE = "无效播放器状态";
inline constexpr const char* INVALID_QUEUE_DURATION = "无效排队时长";

// Monotonic time in seconds. The hub reads it for the delivery budget and the
// age of the playback metric.
using MonotonicClock = std::function<double()>;
double steady_seconds();

// One slice of translated PCM: 1 to SLICE_BYTES bytes, shared read-only by
// every queue that received it.
struct Slice {
    std::shared_ptr<const std::string> bytes;
};
// The player must drop everything it has queued.
struct HaltMarker {
    bool operator==(const HaltMarker&) const = default;
};
// The hub has dropped this listener; its feed ends.
struct EndMarker {
    bool operator==(const EndMarker&) const = default;
};
inline constexpr HaltMarker HALT_AUDIO{};
inline constexpr EndMarker END_OF_FEED{};

// Items are told apart by their kind, never by their content.
using FeedItem = std::variant<Slice, HaltMarker, EndMarker>;

// A thread-safe FIFO bounded to QUEUE_CAPACITY items.
class ListenerQueue {
public:
    // Puts without waiting; false when the queue is full.
    bool try_put(FeedItem item);
    // Takes without waiting; nothing when the queue is empty.
    std::optional<FeedItem> try_take();
    // Waits at most `timeout` for an item.
    std::optional<FeedItem> take_for(std::chrono::steady_clock::duration timeout);
    // Takes items without waiting until the queue is empty.
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<FeedItem> items_;
};

using Listener = std::shared_ptr<ListenerQueue>;

// A mutex with a bounded wait, built on a condition variable. (The timed wait
// of std::timed_mutex goes through pthread_mutex_clocklock, which the thread
// sanitizer cannot see, so every use of it would be reported.)
class TimedLock {
public:
    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::steady_clock::duration timeout);
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

struct HubStatus {
    std::size_t listeners = 0;
    std::string issue;  // empty: no issue
};

class Broadcast {
public:
    Broadcast();  // real monotonic clock
    explicit Broadcast(MonotonicClock clock);
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // A new, empty queue, already listed.
    Listener subscribe();
    // Unlists the queue; a queue that isn't listed is ignored.
    void unsubscribe(const Listener& queue);

    // Hands the chunk to every listener in slices of SLICE_BYTES, visiting the
    // listeners in the order they subscribed. True when it went to every
    // listener (or the chunk is empty, or nobody listens).
    bool send(std::string_view chunk);
    bool send(std::span<const unsigned char> chunk);
    // The same, for the run whose `prepare` returned `run_generation`: refused
    // (false) once a `halt` or a newer `prepare` has come, also when that
    // happened before this call, so audio of an ended run never reaches
    // the pages of the next one.
    bool send(std::string_view chunk, unsigned long long run_generation);

    HubStatus status() const;
    // Stores the issue only if none is held.
    void report(std::string_view issue);
    // Stops delivery, cancels sends in progress, leaves one halt marker in each queue.
    void halt();
    // The same for the run whose `prepare` returned `run_generation`; nothing
    // when the hub has moved on since (halted already, or prepared anew).
    void halt(unsigned long long run_generation);
    // Starts accepting again, cancels sends in progress, forgets the issue,
    // leaves one halt marker in each queue. Returns the new generation.
    unsigned long long prepare();

    // Validates and stores a playback metric; either value may be absent
    // (nullptr). Throws RequestError INVALID_PLAYER_STATE or
    // INVALID_QUEUE_DURATION, the state tested first.
    void report_metric(const boost::json::value* state, const boost::json::value* queued_seconds);
    // {"state", "queued_seconds", "fresh"}
    boost::json::object metric_status() const;

    // Stores the OBS player's own account of its playout: how often speech
    // ran dry in the last minute (0 to MAX_REPORTED_GAPS) and whether it is
    // catching up on a backlog. Throws RequestError MALFORMED_REQUEST for
    // anything else.
    void report_playout(const boost::json::value* gaps_last_minute, const boost::json::value* catching_up);
    // {"gaps_last_minute", "catching_up", "fresh"}; as fresh as a metric.
    boost::json::object playout_status() const;

private:
    struct Metric {
        std::string state;
        boost::json::value queued_seconds;
    };

    bool deliver(std::string_view chunk, std::optional<unsigned long long> run_generation);

    // All three under lock.
    void clear_listeners();
    bool listed(const Listener& queue) const;
    void unlist(const Listener& queue);

    MonotonicClock clock_;
    mutable std::mutex lock;
    TimedLock send_lock;
    std::vector<Listener> listeners;  // in the order they subscribed
    std::string issue;
    std::optional<Metric> metric;
    std::optional<double> metric_at;
    struct Playout {
        std::int64_t gaps_last_minute = 0;
        bool catching_up = false;
    };
    std::optional<Playout> playout;
    std::optional<double> playout_at;
    bool accepting = true;
    unsigned long long generation = 0;
};

// The value of `queued_seconds` as stored: an integer unchanged, a decimal
// rounded to 3 places, half to even on its exact value.
boost::json::value round_queued_seconds(const boost::json::value& number);

}  // namespace quilmar::obs_feed

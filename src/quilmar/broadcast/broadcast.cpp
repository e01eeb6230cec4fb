/*
 * Passes audio chunks to the listeners' queues and keeps the reports that come back from the
 * player. Each send overload ends in deliver, which holds send_lock for the whole chunk, copies
 * the listener list under lock, and takes lock again for each put to see whether the run has moved
 * on. halt and prepare cancel such a send by raising generation, without waiting for send_lock.
 * The reader of a queue blocks in take_for and learns of a stop from the markers left there.
 * Player reports are stamped with clock_ and count as fresh only for a limited time.
 */
#include "quilmar/broadcast/broadcast.hpp"

#include "request_error/request_error.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <thread>
#include <vector>

namespace quilmar::obs_feed {

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- ListenerQueue ----

bool ListenerQueue::try_put(FeedItem item)
{
    {
        std::lock_guard guard(mutex_);
        if (items_.size() >= QUEUE_CAPACITY)
            return false;
        items_.push_back(std::move(item));
    }
    // Notified after the mutex is released, so the woken reader does not run straight into it. One
    // item can serve only one reader.
    ready_.notify_one();
    return true;
}

std::optional<FeedItem> ListenerQueue::try_take()
{
    std::lock_guard guard(mutex_);
    if (items_.empty())
        return std::nullopt;
    FeedItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

std::optional<FeedItem> ListenerQueue::take_for(std::chrono::steady_clock::duration timeout)
{
    std::unique_lock guard(mutex_);
    // The condition is tested under the mutex before and after each wake-up, so a spurious
    // wake-up, or an item cleared meanwhile, cannot lead to front() on an empty deque.
    if (!ready_.wait_for(guard, timeout, [this] { return !items_.empty(); }))
        return std::nullopt;
    FeedItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void ListenerQueue::clear()
{
    std::lock_guard guard(mutex_);
    items_.clear();
}

std::size_t ListenerQueue::size() const
{
    std::lock_guard guard(mutex_);
    return items_.size();
}

// ---- TimedLock ----

void TimedLock::lock()
{
    std::unique_lock guard(mutex_);
    // The flag held_ is the lock itself; mutex_ guards it only for a moment, so it stays free
    // while the owner works and waiters can give up in time.
    released_.wait(guard, [this] { return !held_; });
    held_ = true;
}

bool TimedLock::try_lock()
{
    std::lock_guard guard(mutex_);
    if (held_)
        return false;
    held_ = true;
    return true;
}

bool TimedLock::try_lock_for(std::chrono::steady_clock::duration timeout)
{
    std::unique_lock guard(mutex_);
    if (!released_.wait_for(guard, timeout, [this] { return !held_; }))
        return false;
    held_ = true;
    return true;
}

void TimedLock::unlock()
{
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    released_.notify_one();
}

// ---- Broadcast ----

bool Broadcast::listed(const Listener& queue) const
{
    return std::find(listeners.begin(), listeners.end(), queue) != listeners.end();
}

void Broadcast::unlist(const Listener& queue)
{
    std::erase(listeners, queue);
}

Broadcast::Broadcast() : Broadcast(steady_seconds) {}

Broadcast::Broadcast(MonotonicClock clock) : clock_(std::move(clock)) {}

Listener Broadcast::subscribe()
{
    auto queue = std::make_shared<ListenerQueue>();
    std::lock_guard guard(lock);
    listeners.push_back(queue);
    return queue;
}

void Broadcast::unsubscribe(const Listener& queue)
{
    std::lock_guard guard(lock);
    unlist(queue);
}

bool Broadcast::send(std::span<const unsigned char> chunk)
{
    return send(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

bool Broadcast::send(std::string_view chunk)
{
    return deliver(chunk, std::nullopt);
}

bool Broadcast::send(std::string_view chunk, unsigned long long run_generation)
{
    return deliver(chunk, run_generation);
}

bool Broadcast::deliver(std::string_view chunk, std::optional<unsigned long long> run_generation)
{
    // Tested before anything else, so an empty chunk returns true even when the hub is halted or
    // the run has ended.
    if (chunk.empty())
        return true;

    // Deferred so that the wait can be bounded; once taken, it is released on every return below.
    // One sender ahead that uses its whole 1.0 s budget still leaves 0.1 s of the 1.1 s wait.
    std::unique_lock sending(send_lock, std::defer_lock);
    if (!sending.try_lock_for(SEND_LOCK_WAIT)) {
        std::lock_guard guard(lock);
        if (issue.empty())
            issue = ISSUE_SEND_BLOCKED;
        return false;
    }

    // Set after send_lock is held, so waiting for another sender costs none of the budget. All
    // listeners share this one deadline.
    const double deadline = clock_() + DELIVERY_BUDGET;

    std::vector<Listener> targets;
    unsigned long long started_generation = 0;
    {
        std::lock_guard guard(lock);
        // Without a run_generation only accepting decides. Example: prepare returned 5 and halt
        // made it 6, so a send for 5 is refused here.
        if (!accepting || (run_generation && *run_generation != generation))
            return false;
        started_generation = generation;
        // The copy shares ownership, so a queue stays alive even if its page unsubscribes during
        // the send. A page that subscribes from now on starts with the next chunk.
        targets = listeners;
    }
    if (targets.empty())
        return true;

    // Cut once; every queue shares the same slices.
    std::vector<Slice> slices;
    // Rounded up for the last, shorter slice: 20000 bytes give 29599 / 9600 = 3 slices, of 9600,
    // 9600 and 800 bytes.
    slices.reserve((chunk.size() + SLICE_BYTES - 1) / SLICE_BYTES);
    for (std::size_t at = 0; at < chunk.size(); at += SLICE_BYTES)
        slices.push_back(Slice{std::make_shared<const std::string>(chunk.substr(at, SLICE_BYTES))});

    for (const Listener& queue : targets) {
        for (const Slice& slice : slices) {
            for (;;) {
                {
                    // The test and the put share one hold of lock. If halt could come between
                    // them, a slice of the ended run would land behind the halt marker and be
                    // played.
                    std::lock_guard guard(lock);
                    if (!accepting || generation != started_generation)
                        return false;
                    if (!listed(queue))
                        break;  // the page has gone: pass over this slice
                    if (queue->try_put(slice))
                        break;
                }
                // Reached only when the queue was full, so a listener with room gets its slices
                // even after the deadline.
                if (clock_() >= deadline) {
                    {
                        // Unlisting comes before the clear below: halt and prepare reach only
                        // listed queues, so they cannot wipe the end marker afterwards. send_lock
                        // is still held, so no other send refills the queue.
                        std::lock_guard guard(lock);
                        unlist(queue);
                        if (issue.empty())
                            issue = ISSUE_BACKLOG;
                    }
                    queue->clear();
                    queue->try_put(END_OF_FEED);
                    return false;
                }
                std::this_thread::sleep_for(RETRY_PAUSE);
            }
        }
    }
    return true;
}

HubStatus Broadcast::status() const
{
    std::lock_guard guard(lock);
    return HubStatus{listeners.size(), issue};
}

void Broadcast::report(std::string_view text)
{
    std::lock_guard guard(lock);
    if (issue.empty())
        issue = std::string(text);
}

void Broadcast::clear_listeners()
{
    for (const Listener& queue : listeners) {
        queue->clear();
        queue->try_put(HALT_AUDIO);  // always fits: emptied just now, and every put into a listed queue holds `lock`
    }
}

void Broadcast::halt()
{
    std::lock_guard guard(lock);
    accepting = false;
    // The raised number cancels a send in progress even if prepare sets accepting again before the
    // sender looks: started at 4, halt makes 5, prepare makes 6, and 6 differs from 4.
    ++generation;
    clear_listeners();
}

void Broadcast::halt(unsigned long long run_generation)
{
    std::lock_guard guard(lock);
    // A late halt must not stop a newer run: after prepare returned 3 and then 4, halt(3) changes
    // nothing.
    if (generation != run_generation)
        return;
    accepting = false;
    ++generation;
    clear_listeners();
}

unsigned long long Broadcast::prepare()
{
    std::lock_guard guard(lock);
    ++generation;
    accepting = true;
    issue.clear();
    clear_listeners();
    return generation;
}

namespace {

bool known_player_state(const boost::json::value* state)
{
    if (state == nullptr || !state->is_string())
        return false;
    const boost::json::string& text = state->get_string();
    for (std::string_view known : {"running", "suspended", "closed", "disconnected"})
        if (text == known)
            return true;
    return false;
}

bool valid_queued_seconds(const boost::json::value* value)
{
    if (value == nullptr)
        return false;
    // Boost.JSON keeps numbers in three kinds, each tested in its own type. With the limit of 30.1
    // the integer 30 passes and 31 does not.
    switch (value->kind()) {
    case boost::json::kind::int64:
        return value->get_int64() >= 0 && static_cast<double>(value->get_int64()) <= MAX_QUEUED_SECONDS;
    case boost::json::kind::uint64:
        return static_cast<double>(value->get_uint64()) <= MAX_QUEUED_SECONDS;
    case boost::json::kind::double_: {
        const double number = value->get_double();
        return std::isfinite(number) && number >= 0.0 && number <= MAX_QUEUED_SECONDS;
    }
    default:  // booleans, texts, null, arrays, objects
        return false;
    }
}

}  // namespace

boost::json::value round_queued_seconds(const boost::json::value& number)
{
    if (!number.is_double())
        return number;
    // Fixed notation with 3 decimals is exact and rounds ties to even on the
    // double's exact value; reading it back gives the nearest double.
    std::array<char, 64> text{};
    // Ties go to the even digit: 0.0625 becomes "0.062" and 0.1875 becomes "0.188". A value that
    // passed valid_queued_seconds needs at most 6 characters, as in "30.100".
    auto written = std::to_chars(text.data(), text.data() + text.size(), number.get_double(),
                                 std::chars_format::fixed, 3);
    double rounded = 0.0;
    std::from_chars(text.data(), written.ptr, rounded);
    return rounded;
}

void Broadcast::report_metric(const boost::json::value* state, const boost::json::value* queued_seconds)
{
    if (!known_player_state(state))
        throw RequestError(INVALID_PLAYER_STATE);
    if (!valid_queued_seconds(queued_seconds))
        throw RequestError(INVALID_QUEUE_DURATION);

    // Both pointers were proved non-null by the checks above. Built before lock is taken, to keep
    // the locked part short.
    Metric fresh{std::string(state->get_string()), round_queued_seconds(*queued_seconds)};
    std::lock_guard guard(lock);
    metric = std::move(fresh);
    metric_at = clock_();
}

boost::json::object Broadcast::metric_status() const
{
    std::lock_guard guard(lock);
    boost::json::object reply;
    // An age of exactly METRIC_FRESHNESS still counts as fresh. An older metric stays stored but
    // is reported like one that never came.
    if (!metric || !metric_at || clock_() - *metric_at > METRIC_FRESHNESS) {
        reply["state"] = "unknown";
        reply["queued_seconds"] = nullptr;
        reply["fresh"] = false;
        return reply;
    }
    reply["state"] = metric->state;
    reply["queued_seconds"] = metric->queued_seconds;
    reply["fresh"] = true;
    return reply;
}

void Broadcast::report_playout(const boost::json::value* gaps_last_minute, const boost::json::value* catching_up)
{
    if (gaps_last_minute == nullptr || catching_up == nullptr || !catching_up->is_bool())
        throw RequestError(MALFORMED_REQUEST);
    // -1 marks "no usable integer", so texts, decimals such as 5.0 and oversized unsigned values
    // all fail the one range test below. The unsigned value is compared before its cast, which
    // could otherwise turn it negative.
    std::int64_t gaps = -1;
    if (gaps_last_minute->is_int64())
        gaps = gaps_last_minute->get_int64();
    else if (gaps_last_minute->is_uint64() && gaps_last_minute->get_uint64() <= static_cast<std::uint64_t>(MAX_REPORTED_GAPS))
        gaps = static_cast<std::int64_t>(gaps_last_minute->get_uint64());
    if (gaps < 0 || gaps > MAX_REPORTED_GAPS)
        throw RequestError(MALFORMED_REQUEST);

    std::lock_guard guard(lock);
    playout = Playout{gaps, catching_up->get_bool()};
    playout_at = clock_();
}

boost::json::object Broadcast::playout_status() const
{
    std::lock_guard guard(lock);
    boost::json::object reply;
    // The order matters: both optionals are tested before playout_at is read, and playout is read
    // below only when fresh is true.
    const bool fresh = playout && playout_at && clock_() - *playout_at <= METRIC_FRESHNESS;
    reply["gaps_last_minute"] = fresh ? boost::json::value(playout->gaps_last_minute) : boost::json::value(nullptr);
    reply["catching_up"] = fresh ? boost::json::value(playout->catching_up) : boost::json::value(nullptr);
    reply["fresh"] = fresh;
    return reply;
}

}  // namespace quilmar::obs_feed

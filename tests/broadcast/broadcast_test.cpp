// The fan-out hub: slicing, delivery budget, generation checks, issues and the
// playback metric. The clock is a controlled one unless real time is the
// behaviour under test (the waits for `send_lock` and the 1.0 s budget).
#include "quilmar/broadcast/broadcast.hpp"

#include "request_error/request_error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quilmar::obs_feed;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it, and counts how often the hub read it.
struct ControlledClock {
    // Atomic because a send on another thread reads the time while the test moves it. Starting at
    // 1000.0, a send's 1.0 s budget ends at 1001.0.
    std::atomic<double> now{1000.0};
    // Counts from construction and is never reset, so a test that waits for two reads must not
    // have read the clock earlier.
    std::atomic<int> reads{0};

    // The returned function keeps a pointer to this clock, so the clock must stay in place and
    // outlive the hub that was given it.
    MonotonicClock function()
    {
        return [this] {
            // Counted before the time is loaded. Once the count is 2, the same send's first read
            // has returned, so its deadline is fixed and a later advance cannot shift it.
            ++reads;
            return now.load();
        };
    }
    // Load and store are two separate steps, so only one thread at a time may advance the clock.
    void advance(double seconds) { now = now.load() + seconds; }
    // A send reads the clock once for its deadline and once after each failed
    // put into a full queue: two reads mean it is waiting on a full queue.
    bool wait_for_reads(int count)
    {
        // Measured in real time, because the controlled clock stands still while the test waits. A
        // send that never gets this far makes the test fail instead of hang.
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (reads.load() < count) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// Each byte grows by 7 modulo 256, so the pattern repeats every 256 bytes. Slices of 9600 bytes
// start at different points of it: byte 0 is 0 and byte 9600 is 128, so swapping the first two
// slices would show. With the same seed, a shorter string is a prefix of a longer one.
std::string pcm(std::size_t size, char seed = 0)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7);
    return bytes;
}

// Every item of the queue, taken without waiting.
std::vector<FeedItem> drain(const Listener& queue)
{
    std::vector<FeedItem> items;
    // Stops the first time the queue is empty, so the result is complete only when no send is
    // still putting items in.
    while (auto item = queue->try_take())
        items.push_back(std::move(*item));
    return items;
}

// Copies out the bytes of the slices and skips markers, so a comparison of the result says nothing
// about which markers were queued.
std::vector<std::string> slices_of(const std::vector<FeedItem>& items)
{
    std::vector<std::string> slices;
    for (const FeedItem& item : items)
        if (const Slice* slice = std::get_if<Slice>(&item))
            slices.push_back(*slice->bytes);
    return slices;
}

// Compares the kind of item, not its content. The size must be exactly one, so a leftover slice or
// a second marker also fails; testing it first keeps front() off an empty list.
bool only_marker(const std::vector<FeedItem>& items, const FeedItem& marker)
{
    return items.size() == 1 && items.front().index() == marker.index();
}

// Puts one-byte slices until the queue refuses one, which leaves no room for even a single further
// item. It returns void because ASSERT_EQ needs that, and a failure there leaves only this helper,
// not the calling test.
void fill(const Listener& queue)
{
    while (queue->try_put(Slice{std::make_shared<const std::string>("x")})) {
    }
    ASSERT_EQ(queue->size(), QUEUE_CAPACITY);
}

// A `send` on its own thread. If the test ends early, the hub is halted so
// that the send ends and the thread can be joined.
class BackgroundSend {
public:
    // The send starts at once. The task holds its own copy of the chunk, so the bytes last as long
    // as the send, but it refers to the hub, which must outlive this object.
    BackgroundSend(Broadcast& hub, std::string chunk)
        : hub_(hub), result_(std::async(std::launch::async, [&hub, chunk] { return hub.send(chunk); }))
    {
    }
    ~BackgroundSend()
    {
        // A future from std::async blocks in its destructor until the task ends, and a send
        // waiting on a clock that stands still would never end by itself. After result() has taken
        // the value the future is no longer valid and must not be waited on, hence the order of
        // the two tests.
        if (result_.valid() && result_.wait_for(0s) != std::future_status::ready)
            hub_.halt();
    }
    bool running(std::chrono::milliseconds for_at_least)
    {
        // Takes the whole time given when the send is still waiting, so keep that time short.
        return result_.wait_for(for_at_least) == std::future_status::timeout;
    }
    // The result, or nothing if the send hasn't ended within 5 s.
    std::optional<bool> result()
    {
        // An empty result equals neither true nor false, so a send that hangs fails the comparison
        // in the test.
        if (result_.wait_for(5s) != std::future_status::ready)
            return std::nullopt;
        // Taking the value makes the future invalid, so result() may return a value only once per
        // object.
        return result_.get();
    }

private:
    Broadcast& hub_;
    std::future<bool> result_;
};

class HubTest : public ::testing::Test {
protected:
    // Declared before the hub: it must exist when the hub is given its function, and it is
    // destroyed after the hub.
    ControlledClock clock;
    Broadcast hub{clock.function()};
};

// ---- listener queue ----

TEST(ListenerQueueTest, BoundedFifoWithTimedTake)
{
    ListenerQueue queue;
    for (std::size_t i = 0; i < QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(queue.try_put(Slice{std::make_shared<const std::string>(std::to_string(i))}));
    // A full queue refuses markers as well as slices, and the refusal pushes nothing out: the
    // oldest item, "0", is still first.
    EXPECT_FALSE(queue.try_put(HALT_AUDIO));
    auto first = queue.try_take();
    ASSERT_TRUE(first);
    EXPECT_EQ(*std::get<Slice>(*first).bytes, "0");
    queue.clear();
    EXPECT_FALSE(queue.try_take());

    const auto began = std::chrono::steady_clock::now();
    // On an empty queue the take must use up its whole wait before it returns nothing.
    EXPECT_FALSE(queue.take_for(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 30ms);

    auto later = std::async(std::launch::async, [&] { return queue.take_for(5s); });
    // Gives the other thread time to start waiting, so that the put has to wake it. If it starts
    // later it finds the item already there, and the test still passes.
    std::this_thread::sleep_for(20ms);
    queue.try_put(END_OF_FEED);
    auto taken = later.get();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(std::holds_alternative<EndMarker>(*taken));
}

TEST(ListenerQueueTest, MarkersAreToldApartByKindNotContent)
{
    ListenerQueue queue;
    queue.try_put(Slice{std::make_shared<const std::string>("\xff\xff\xff\xff")});
    queue.try_put(HALT_AUDIO);
    queue.try_put(END_OF_FEED);
    EXPECT_TRUE(std::holds_alternative<Slice>(*queue.try_take()));
    EXPECT_TRUE(std::holds_alternative<HaltMarker>(*queue.try_take()));
    EXPECT_TRUE(std::holds_alternative<EndMarker>(*queue.try_take()));
}

// ---- send ----

TEST_F(HubTest, EmptyChunkIsTrueAndChangesNothingEvenWhileHalted)
{
    Listener queue = hub.subscribe();
    hub.halt();
    // The halt has put its marker in the queue. It is taken out here so that the size below shows
    // only what the empty send did.
    drain(queue);
    EXPECT_TRUE(hub.send(std::string_view{}));
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(hub.status().issue, "");
    EXPECT_FALSE(hub.send(std::string_view{"a"}));  // a non-empty chunk is refused while halted
}

TEST_F(HubTest, NoListenersIsTrue)
{
    EXPECT_TRUE(hub.send(pcm(100)));
    EXPECT_EQ(hub.status().listeners, 0u);
}

TEST_F(HubTest, ChunkIsCutIntoSlicesInOrderForEveryListener)
{
    // 20000 bytes give slices of 9600, 9600 and 800. The last one is sent short, not padded, and
    // each listener gets the full set in its own queue.
    Listener a = hub.subscribe();
    Listener b = hub.subscribe();
    const std::string chunk = pcm(20000);
    ASSERT_TRUE(hub.send(chunk));
    for (const Listener& queue : {a, b}) {
        const auto slices = slices_of(drain(queue));
        ASSERT_EQ(slices.size(), 3u);
        EXPECT_EQ(slices[0], chunk.substr(0, 9600));
        EXPECT_EQ(slices[1], chunk.substr(9600, 9600));
        EXPECT_EQ(slices[2], chunk.substr(19200));
        EXPECT_EQ(slices[2].size(), 800u);
    }
}

TEST_F(HubTest, LaterSubscriberGetsNothingOfEarlierChunksAndUnsubscribedGetsNothing)
{
    Listener early = hub.subscribe();
    ASSERT_TRUE(hub.send(pcm(10)));
    Listener late = hub.subscribe();
    hub.unsubscribe(early);
    hub.unsubscribe(early);  // a second time is ignored
    ASSERT_TRUE(hub.send(pcm(20)));
    // Leaving the hub does not take back what was already queued: the first chunk can still be
    // read through the listener the test holds.
    EXPECT_EQ(slices_of(drain(early)), std::vector<std::string>{pcm(10)});
    EXPECT_EQ(slices_of(drain(late)), std::vector<std::string>{pcm(20)});
    EXPECT_EQ(hub.status().listeners, 1u);
}

TEST_F(HubTest, FullQueueIsDroppedOnlyWhenTheBudgetHasRunOut)
{
    // The order of subscribing matters: the send serves listeners in this order, so the stuck one
    // is met before the other.
    Listener stuck = hub.subscribe();
    Listener after = hub.subscribe();
    fill(stuck);
    BackgroundSend sending(hub, pcm(100));
    // The deadline must have been read before the clock moves. Otherwise it would be set from the
    // later time, and the advances below would not use up the budget.
    ASSERT_TRUE(clock.wait_for_reads(2));

    // At 1000.999 the deadline of 1001.0 is not yet reached, so the send must go on waiting.
    clock.advance(0.999);
    EXPECT_TRUE(sending.running(100ms)) << "dropped before the budget ran out";
    EXPECT_EQ(hub.status().listeners, 2u);

    clock.advance(0.001);
    EXPECT_EQ(sending.result(), false);
    const HubStatus status = hub.status();
    EXPECT_EQ(status.listeners, 1u);
    EXPECT_EQ(status.issue, ISSUE_BACKLOG);
    // The dropped listener's backlog is cleared to make room for the end marker, so a reader finds
    // the end at once instead of old audio.
    EXPECT_TRUE(only_marker(drain(stuck), END_OF_FEED));
    EXPECT_TRUE(drain(after).empty()) << "a listener after the dropped one gets nothing of the chunk";
}

TEST_F(HubTest, ListenersBeforeTheDroppedOneHaveTheChunkWholeAndHeldIssueStays)
{
    // A listener gets all slices of a chunk before the next listener is served. This one therefore
    // holds all three, although the next one blocks on its first slice; serving slice by slice
    // would leave it with one.
    Listener before = hub.subscribe();
    Listener stuck = hub.subscribe();
    fill(stuck);
    hub.report("earlier issue");
    BackgroundSend sending(hub, pcm(20000));
    ASSERT_TRUE(clock.wait_for_reads(2));
    clock.advance(1.0);
    EXPECT_EQ(sending.result(), false);
    EXPECT_EQ(slices_of(drain(before)).size(), 3u);
    EXPECT_TRUE(only_marker(drain(stuck), END_OF_FEED));
    // The drop would report a backlog, but an issue is already held and the first one stays.
    EXPECT_EQ(hub.status().issue, "earlier issue");
}

// Uses the hub's default clock, so the budget passes in real time. The upper limit leaves half a
// second for slow scheduling.
TEST(HubRealTimeTest, NeverDrainedListenerIsDroppedAfterOneSecond)
{
    Broadcast hub;
    Listener stuck = hub.subscribe();
    fill(stuck);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(hub.send(pcm(9600)));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_EQ(hub.status().listeners, 0u);
    EXPECT_EQ(hub.status().issue, ISSUE_BACKLOG);
    EXPECT_TRUE(only_marker(drain(stuck), END_OF_FEED));
}

TEST_F(HubTest, ListenerThatLeavesWhileSendWaitsIsPassedOver)
{
    Listener leaving = hub.subscribe();
    Listener staying = hub.subscribe();
    fill(leaving);
    BackgroundSend sending(hub, pcm(20000));
    ASSERT_TRUE(clock.wait_for_reads(2));
    // The clock never moves here, so the waiting send can end only by noticing that this listener
    // is no longer listed. That is no failure: nothing is added to or removed from its queue, and
    // the next listener still gets the whole chunk.
    hub.unsubscribe(leaving);
    EXPECT_EQ(sending.result(), true);
    EXPECT_EQ(leaving->size(), QUEUE_CAPACITY);
    EXPECT_EQ(slices_of(drain(staying)).size(), 3u);
    EXPECT_EQ(hub.status().issue, "");
}

TEST_F(HubTest, DrainedQueueLetsWaitingSendGoOn)
{
    Listener slow = hub.subscribe();
    fill(slow);
    // 9600 bytes are exactly one slice, so the single place freed below is enough. With 9601 bytes
    // there would be two slices and the send would wait again.
    BackgroundSend sending(hub, pcm(9600));
    ASSERT_TRUE(clock.wait_for_reads(2));
    ASSERT_TRUE(slow->try_take());
    EXPECT_EQ(sending.result(), true);
    EXPECT_EQ(slow->size(), QUEUE_CAPACITY);
}

// A halt or a prepare during a send ends it at its next step without an issue,
// and leaves exactly one halt marker in every listed queue.
class HubCancelTest : public HubTest, public ::testing::WithParamInterface<bool> {};

// The first listener blocks the send, so the second has received nothing when the cancel comes.
// Both must still end with one halt marker, and the full queue must lose its old slices. The clock
// stands still, so the budget cannot be what ends the send.
TEST_P(HubCancelTest, CancelsSendInProgress)
{
    const bool use_prepare = GetParam();
    Listener full = hub.subscribe();
    Listener other = hub.subscribe();
    fill(full);
    BackgroundSend sending(hub, pcm(100));
    ASSERT_TRUE(clock.wait_for_reads(2));
    if (use_prepare)
        hub.prepare();
    else
        hub.halt();
    EXPECT_EQ(sending.result(), false);
    EXPECT_EQ(hub.status().issue, "");
    EXPECT_EQ(hub.status().listeners, 2u);
    EXPECT_TRUE(only_marker(drain(full), HALT_AUDIO));
    EXPECT_TRUE(only_marker(drain(other), HALT_AUDIO));
    EXPECT_EQ(hub.send(pcm(10)), use_prepare);  // accepting again only after prepare
}

INSTANTIATE_TEST_SUITE_P(HaltAndPrepare, HubCancelTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "prepare" : "halt"; });

TEST_F(HubTest, HaltStopsDeliveryUntilPrepare)
{
    Listener queue = hub.subscribe();
    ASSERT_TRUE(hub.send(pcm(10)));
    hub.halt();
    // The slice sent before the halt was never read and is gone: halting clears the queue before
    // it leaves its marker.
    EXPECT_TRUE(only_marker(drain(queue), HALT_AUDIO));
    EXPECT_FALSE(hub.send(pcm(10)));
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_EQ(hub.status().issue, "");
    hub.prepare();
    // Preparing leaves a halt marker too, so a listener sees one before the first slice of the new
    // run.
    EXPECT_TRUE(only_marker(drain(queue), HALT_AUDIO));
    EXPECT_TRUE(hub.send(pcm(10)));
    EXPECT_EQ(slices_of(drain(queue)).size(), 1u);
}

TEST(HubRealTimeTest, SendThatCannotGetTheSendLockGivesUpAfterItsWait)
{
    ControlledClock clock;  // never advances: the first send waits until halted
    Broadcast hub{clock.function()};
    Listener full = hub.subscribe();
    fill(full);
    BackgroundSend first(hub, pcm(10));
    // From here the first send holds the lock and keeps it, because its budget never runs out on
    // this clock.
    ASSERT_TRUE(clock.wait_for_reads(2));

    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(hub.send(pcm(10)));
    const auto waited = std::chrono::steady_clock::now() - began;
    // The second send gives up although the controlled clock stands still, so the wait for the
    // lock runs on real time. At 1.1 s it is longer than the 1.0 s budget a send may spend while
    // holding the lock.
    EXPECT_GE(waited, 1100ms);
    EXPECT_LT(waited, 1600ms);
    EXPECT_EQ(hub.status().issue, ISSUE_SEND_BLOCKED);

    hub.halt();
    EXPECT_EQ(first.result(), false);
    // The halted send adds no issue of its own, and halting does not clear the one held.
    EXPECT_EQ(hub.status().issue, ISSUE_SEND_BLOCKED);
}

// ---- issue ----

TEST_F(HubTest, FirstIssueWinsUntilPrepare)
{
    // Only preparing clears the held issue. Halting keeps it, so the reason for a stop can still
    // be read afterwards.
    hub.report("one");
    hub.report("two");
    EXPECT_EQ(hub.status().issue, "one");
    hub.prepare();
    EXPECT_EQ(hub.status().issue, "");
    hub.report("three");
    hub.report("four");
    EXPECT_EQ(hub.status().issue, "three");
    hub.halt();
    EXPECT_EQ(hub.status().issue, "three");
}

// ---- playback metric ----

struct MetricCase {
    // Becomes part of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    const char* body;      // JSON object with the two members, either may be absent
    const char* error;     // nullptr: accepted
    // Parsed only when the case is accepted.
    const char* stored;    // JSON of queued_seconds as stored
};

class MetricTest : public HubTest, public ::testing::WithParamInterface<MetricCase> {};

TEST_P(MetricTest, ValidatesRoundsAndKeepsTheOldMetricOnRejection)
{
    const MetricCase& c = GetParam();
    const boost::json::value before_state = "closed";
    const boost::json::value before_seconds = 7;
    // Stores a known metric first, so that a rejected report can be shown to leave both of its
    // members as they were.
    hub.report_metric(&before_state, &before_seconds);

    const boost::json::object body = boost::json::parse(c.body).as_object();
    // An absent member gives a null pointer, which differs from a member that is present with the
    // JSON value null. Both kinds of seconds are refused.
    const boost::json::value* state = body.if_contains("state");
    const boost::json::value* seconds = body.if_contains("queued_seconds");
    if (c.error != nullptr) {
        try {
            hub.report_metric(state, seconds);
            FAIL() << "accepted";
        } catch (const RequestError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        const boost::json::object kept = hub.metric_status();
        EXPECT_EQ(kept.at("state"), "closed");
        EXPECT_EQ(kept.at("queued_seconds"), before_seconds);
        return;
    }
    hub.report_metric(state, seconds);
    const boost::json::object stored = hub.metric_status();
    EXPECT_EQ(stored.at("state"), *state);
    // Boost.JSON does not treat an integer and a floating-point number as equal, so this also
    // checks that 2 stays an integer and 2.0 stays a double.
    EXPECT_EQ(stored.at("queued_seconds"), boost::json::parse(c.stored))
        << boost::json::serialize(stored.at("queued_seconds"));
    EXPECT_EQ(stored.at("fresh"), true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MetricTest,
    ::testing::Values(
        MetricCase{"upper_bound", R"({"state": "running", "queued_seconds": 30.1})", nullptr, "30.1"},
        MetricCase{"zero", R"({"state": "suspended", "queued_seconds": 0})", nullptr, "0"},
        MetricCase{"integer_stays_integer", R"({"state": "disconnected", "queued_seconds": 2})", nullptr, "2"},
        MetricCase{"rounded", R"({"state": "running", "queued_seconds": 1.23456})", nullptr, "1.235"},
        MetricCase{"exact_tie_to_even_down", R"({"state": "running", "queued_seconds": 0.0625})", nullptr, "0.062"},
        MetricCase{"exact_tie_to_even_up", R"({"state": "running", "queued_seconds": 0.1875})", nullptr, "0.188"},
        MetricCase{"decimal_two", R"({"state": "closed", "queued_seconds": 2.0})", nullptr, "2.0"},
        MetricCase{"just_above", R"({"state": "running", "queued_seconds": 30.1001})", INVALID_QUEUE_DURATION, ""},
        MetricCase{"boolean", R"({"state": "running", "queued_seconds": true})", INVALID_QUEUE_DURATION, ""},
        MetricCase{"text", R"({"state": "running", "queued_seconds": "1"})", INVALID_QUEUE_DURATION, ""},
        MetricCase{"negative", R"({"state": "running", "queued_seconds": -0.5})", INVALID_QUEUE_DURATION, ""},
        MetricCase{"huge_integer", R"({"state": "running", "queued_seconds": 18446744073709551615})",
                   INVALID_QUEUE_DURATION, ""},
        MetricCase{"huge_number", R"({"state": "running", "queued_seconds": 1e400})", INVALID_QUEUE_DURATION, ""},
        MetricCase{"null_seconds", R"({"state": "running", "queued_seconds": null})", INVALID_QUEUE_DURATION, ""},
        MetricCase{"absent_seconds", R"({"state": "running"})", INVALID_QUEUE_DURATION, ""},
        MetricCase{"unknown_state", R"({"state": "playing", "queued_seconds": 1})", INVALID_PLAYER_STATE, ""},
        MetricCase{"state_in_capitals", R"({"state": "Running", "queued_seconds": 1})", INVALID_PLAYER_STATE, ""},
        MetricCase{"state_not_text", R"({"state": 1, "queued_seconds": 1})", INVALID_PLAYER_STATE, ""},
        MetricCase{"absent_state", R"({"queued_seconds": 1})", INVALID_PLAYER_STATE, ""},
        MetricCase{"both_invalid_state_first", R"({"state": "playing", "queued_seconds": true})",
                   INVALID_PLAYER_STATE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HubTest, MetricIsFreshForFourSeconds)
{
    const boost::json::object unknown{{"state", "unknown"}, {"queued_seconds", nullptr}, {"fresh", false}};
    EXPECT_EQ(hub.metric_status(), unknown);

    const boost::json::value state = "running";
    const boost::json::value seconds = 0.5;
    hub.report_metric(&state, &seconds);
    const boost::json::object fresh{{"state", "running"}, {"queued_seconds", 0.5}, {"fresh", true}};
    // Exactly four seconds still counts as fresh; one millisecond more does not, and then the old
    // values are hidden as well.
    clock.advance(4.0);
    const boost::json::object at_four = hub.metric_status();
    EXPECT_EQ(at_four, fresh);
    // Comparing JSON objects ignores the order of their members, so the order is checked
    // separately.
    std::vector<std::string> keys;
    for (const auto& member : at_four)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "queued_seconds", "fresh"}));

    clock.advance(0.001);
    EXPECT_EQ(hub.metric_status(), unknown);

    hub.report_metric(&state, &seconds);  // a new report is fresh again
    EXPECT_EQ(hub.metric_status(), fresh);
}

// The OBS player's own account of its playout, beside the metric: checked,
// kept while fresh, and a rejected report leaves the stored one.
TEST_F(HubTest, PlayoutReportIsCheckedAndFreshForFourSeconds)
{
    const boost::json::object none{{"gaps_last_minute", nullptr}, {"catching_up", nullptr}, {"fresh", false}};
    EXPECT_EQ(hub.playout_status(), none);

    // The parsed object lives only until the lambda returns, so the pointers passed to the hub are
    // valid just for that call.
    const auto report = [&](const char* body) {
        const auto value = boost::json::parse(body).as_object();
        hub.report_playout(value.if_contains("gaps_last_minute"), value.if_contains("catching_up"));
    };
    report(R"({"gaps_last_minute": 2, "catching_up": true})");
    const boost::json::object two{{"gaps_last_minute", 2}, {"catching_up", true}, {"fresh", true}};
    EXPECT_EQ(hub.playout_status(), two);

    // Covers a negative, fractional, too large and non-numeric count, a number in place of the
    // boolean, and each member left out. The clock stands still throughout, so the stored report
    // stays fresh and any change to it comes from the refused one.
    for (const char* bad : {R"({"gaps_last_minute": -1, "catching_up": false})",
                            R"({"gaps_last_minute": 1.5, "catching_up": false})",
                            R"({"gaps_last_minute": 10001, "catching_up": false})",
                            R"({"gaps_last_minute": "1", "catching_up": false})",
                            R"({"gaps_last_minute": 1, "catching_up": 1})", R"({"catching_up": false})",
                            R"({"gaps_last_minute": 1})"}) {
        try {
            report(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const RequestError& refused) {
            EXPECT_STREQ(refused.what(), MALFORMED_REQUEST) << bad;
        }
        EXPECT_EQ(hub.playout_status(), two) << bad;
    }

    clock.advance(4.0);
    EXPECT_EQ(hub.playout_status(), two);
    clock.advance(0.001);
    EXPECT_EQ(hub.playout_status(), none);
    // The metric's own report is untouched by all this.
    EXPECT_EQ(hub.metric_status().at("fresh"), false);
}

}  // namespace

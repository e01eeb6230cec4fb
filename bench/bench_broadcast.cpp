// Benchmark of the OBS audio feed: with 1, 8 and 32 feed readers connected
// over loopback, the time from `send` of a chunk to its last byte arriving at
// every reader (median and p99), the delivered throughput over the sockets,
// and the hub's own throughput into drained queues without sockets.
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/broadcast/obs_routes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using quilmar::obs_feed::Broadcast;

// Two measurements run for 1, 8 and 32 readers. The socket one pairs every reader with a feed
// thread over loopback and first sends one chunk at a time: readers note an arrival time in
// `Shared` and then raise that chunk's counter, on which the sender waits. Once the latency flag
// is cleared, chunks go out back to back and only per-reader byte counters tell when they have
// arrived. The hub one repeats the back-to-back sends into queues that threads empty directly.
constexpr std::size_t LATENCY_CHUNKS = 2000;
constexpr std::size_t WARM_UP_CHUNKS = 100;
// A latency chunk has to fit one frame, because the reader takes the chunk number from the start
// of a frame and counts one arrival per frame.
constexpr std::size_t LATENCY_CHUNK_BYTES = 9600;      // one full slice, 0.2 s of audio
constexpr std::size_t THROUGHPUT_CHUNKS = 300;
constexpr std::size_t THROUGHPUT_CHUNK_BYTES = 96000;  // ten slices

// Every audio frame of the benchmark starts with its chunk's number.
std::string numbered_chunk(std::uint64_t number, std::size_t size)
{
    std::string bytes(size, '\x5a');
    std::memcpy(bytes.data(), &number, sizeof number);
    return bytes;
}

// Each reader writes only its own row of `arrivals`, so the rows need no lock; the counter in
// `arrived` is what hands a written time over to the sender.
struct Shared {
    explicit Shared(std::size_t readers) : arrivals(readers, std::vector<steady::time_point>(LATENCY_CHUNKS)) {}
    std::vector<std::vector<steady::time_point>> arrivals;  // [reader][chunk], latency phase
    std::vector<std::atomic<int>> arrived = std::vector<std::atomic<int>>(LATENCY_CHUNKS);
    std::atomic<bool> latency_phase{true};
};

// One OBS page: reads feed frames with blocking reads until the stream ends.
void read_feed(tcp::socket& socket, std::size_t index, Shared& shared, std::atomic<std::uint64_t>& audio_bytes)
{
    std::string payload(9600, '\0');
    boost::system::error_code ec;
    std::string head;
    // The head ends with a blank line.
    char byte = 0;
    // Reading single bytes leaves the first frame's prefix in the socket. The size test comes
    // first because `size() - 4` would wrap around on a shorter head.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        asio::read(socket, asio::buffer(&byte, 1), ec);
        if (ec)
            return;
        head += byte;
    }
    for (;;) {
        unsigned char prefix[4];
        asio::read(socket, asio::buffer(prefix), ec);
        if (ec)
            return;
        // The length is big-endian: the bytes 00 00 25 80 give 0x2580, which is 9600.
        const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                     (std::uint32_t{prefix[2]} << 8) | prefix[3];
        // The upper bound also keeps the read below inside `payload`.
        if (length == 0 || length > 9600)
            continue;  // keep-alive or halt
        asio::read(socket, asio::buffer(payload.data(), length), ec);
        if (ec)
            return;
        const auto now = steady::now();
        audio_bytes += length;
        if (shared.latency_phase.load(std::memory_order_relaxed)) {
            std::uint64_t number = 0;
            std::memcpy(&number, payload.data(), sizeof number);
            // Rejects throughput chunks if the flag is still seen as set: they carry number 2000,
            // and their later slices start with filler bytes that make a far larger number.
            if (number < LATENCY_CHUNKS) {
                // The time is stored before the counter goes up, so a sender that sees the full
                // count also sees every reader's time.
                shared.arrivals[index][number] = now;
                shared.arrived[number].fetch_add(1);
                shared.arrived[number].notify_all();
            }
        }
    }
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
    return values[at];
}

void bench_sockets(std::size_t readers)
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Broadcast hub;
    Shared shared(readers);
    std::vector<std::atomic<std::uint64_t>> audio_bytes(readers);

    std::vector<std::unique_ptr<tcp::socket>> pages;
    std::vector<std::thread> feeds;
    std::vector<std::thread> listening;
    for (std::size_t i = 0; i < readers; ++i) {
        pages.push_back(std::make_unique<tcp::socket>(io));
        // The kernel completes the connection from the listening queue before `accept` is called,
        // so one thread can do both; making one pair at a time keeps page and feed matched.
        pages.back()->connect(acceptor.local_endpoint());
        feeds.emplace_back([&hub, socket = acceptor.accept()]() mutable { quilmar::obs_feed::pcm_feed(hub, socket); });
        listening.emplace_back([&, i] { read_feed(*pages[i], i, shared, audio_bytes[i]); });
    }
    // A chunk sent before a feed has subscribed would miss that reader, and the wait for its
    // arrival would never end.
    while (hub.status().listeners < readers)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Latency: one chunk at a time; the next is sent once every reader has the last.
    std::vector<double> latencies;
    latencies.reserve(LATENCY_CHUNKS);
    bool all_delivered = true;
    for (std::uint64_t number = 0; number < LATENCY_CHUNKS; ++number) {
        const std::string chunk = numbered_chunk(number, LATENCY_CHUNK_BYTES);
        const auto sent = steady::now();
        all_delivered &= hub.send(chunk);
        int seen = 0;
        // `wait` returns at once if the count has moved on from `seen`, so an arrival between the
        // load and the wait is not missed.
        while ((seen = shared.arrived[number].load()) < static_cast<int>(readers))
            shared.arrived[number].wait(seen);
        steady::time_point last = sent;
        for (std::size_t i = 0; i < readers; ++i)
            last = std::max(last, shared.arrivals[i][number]);
        if (number >= WARM_UP_CHUNKS)
            latencies.push_back(std::chrono::duration<double, std::micro>(last - sent).count());
    }
    shared.latency_phase = false;

    // Throughput: chunks back to back, as fast as the readers take them.
    std::vector<std::uint64_t> before(readers);
    // Readers add to the byte count before they raise `arrived`, so each baseline already holds
    // the whole latency phase, 2000 * 9600 = 19,200,000 bytes.
    for (std::size_t i = 0; i < readers; ++i)
        before[i] = audio_bytes[i].load();
    const std::string chunk = numbered_chunk(LATENCY_CHUNKS, THROUGHPUT_CHUNK_BYTES);
    const auto began = steady::now();
    for (std::size_t n = 0; n < THROUGHPUT_CHUNKS; ++n)
        all_delivered &= hub.send(chunk);
    const std::uint64_t expected = THROUGHPUT_CHUNKS * THROUGHPUT_CHUNK_BYTES;
    const auto give_up = steady::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; i < readers; ++i)
        while (audio_bytes[i].load() - before[i] < expected && steady::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double seconds = std::chrono::duration<double>(steady::now() - began).count();
    const double per_reader = expected / seconds / 1e6;

    // One second of audio is 48000 bytes, so 48 MB/s per reader prints as 1000x real time.
    std::printf("%2zu readers  latency median %7.1f us  p99 %7.1f us  max %8.1f us  |  "
                "throughput %7.1f MB/s per reader, %7.1f MB/s in all (%5.0fx real time)%s\n",
                readers, percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
                per_reader, per_reader * readers, per_reader * 1e6 / 48000.0,
                all_delivered ? "" : "  [a send failed]");

    // Ends every feed: the pages shut their side, the halt frame finds them gone.
    for (auto& page : pages)
        ::shutdown(page->native_handle(), SHUT_RDWR);
    hub.halt();
    for (auto& feed : feeds)
        feed.join();
    for (auto& reader : listening)
        reader.join();
}

// The hub alone: listener queues drained by threads, no sockets.
void bench_hub_only(std::size_t readers)
{
    Broadcast hub;
    std::atomic<bool> done{false};
    std::vector<std::atomic<std::uint64_t>> taken(readers);
    std::vector<std::thread> drains;
    for (std::size_t i = 0; i < readers; ++i) {
        // `subscribe` runs in the capture, on this thread, so every queue is registered before the
        // first chunk is sent.
        drains.emplace_back([&, i, queue = hub.subscribe()] {
            while (!done)
                if (auto item = queue->take_for(std::chrono::milliseconds(10)))
                    if (auto* slice = std::get_if<quilmar::obs_feed::Slice>(&*item))
                        taken[i] += slice->bytes->size();
        });
    }
    const std::string chunk = numbered_chunk(0, THROUGHPUT_CHUNK_BYTES);
    const std::size_t chunks = 2000;
    bool all_delivered = true;
    const auto began = steady::now();
    for (std::size_t n = 0; n < chunks; ++n)
        all_delivered &= hub.send(chunk);
    // The clock stops when the last `send` returns, not when the queues are empty. A total of 0.2
    // s for the 2000 chunks prints as 100 us per chunk and 960 MB/s.
    const double seconds = std::chrono::duration<double>(steady::now() - began).count();
    done = true;
    for (auto& drain : drains)
        drain.join();
    std::printf("%2zu queues   hub send: %8.1f us per 96000-byte chunk, %8.1f MB/s per listener%s\n", readers,
                seconds / chunks * 1e6, chunks * THROUGHPUT_CHUNK_BYTES / seconds / 1e6,
                all_delivered ? "" : "  [a send failed]");
}

}  // namespace

int main()
{
    std::printf("OBS feed over loopback: %zu chunks of %zu bytes one at a time (first %zu not counted), "
                "then %zu chunks of %zu bytes back to back\n",
                LATENCY_CHUNKS, LATENCY_CHUNK_BYTES, WARM_UP_CHUNKS, THROUGHPUT_CHUNKS, THROUGHPUT_CHUNK_BYTES);
    for (std::size_t readers : {1, 8, 32})
        bench_sockets(readers);
    for (std::size_t readers : {1, 8, 32})
        bench_hub_only(readers);
    return 0;
}

/*
 * Checks the cloud connection with the configured token and, when that check reports ok, streams a
 * recording through one session and judges what came back. The session's callbacks append to a
 * mutex-guarded record, which run() sums up once finish() has returned. The paths of the token,
 * recording and result files all come from the configuration. A check that is not ok skips the
 * session but still writes its result, with a false verdict, while an exception before the write
 * leaves no result file.
 */
#include "network_self_test/network_self_test.hpp"

#include "gateway_client/cloud_check.hpp"
#include "gateway_client/remote_session.hpp"
#include "json_text/json_text.hpp"
#include "platform/platform.hpp"
#include "unicode_text/unicode_text.hpp"

#include <boost/json/object.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace network_self_test {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(platform::path_from_utf8(path), std::ios::binary);
    if (!in) throw SelfTestError("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw SelfTestError("cannot read " + path);
    return content.str();
}

std::string member(const boost::json::object& config, const char* name) {
    const auto* value = config.if_contains(name);
    if (value == nullptr || !value->is_string()) throw SelfTestError(std::string("configuration lacks ") + name);
    return std::string(value->as_string());
}

// Creates `path` exclusively and writes `text`; an existing file is left alone.
void write_new_file(const std::string& path, const std::string& text) {
    const auto written = platform::write_new_file(platform::path_from_utf8(path), text, platform::FileAccess::everyone);
    if (!written.created) throw SelfTestError("cannot create the result file " + path);
    // The file exists by now and stays behind, so a later run with the same path fails at
    // creation.
    if (written.error) throw SelfTestError("cannot write the result file " + path);
}

// What the session's callbacks collect on the receiver thread.
struct Received {
    std::mutex lock;
    std::vector<std::size_t> audio_lengths;
    std::vector<std::string> event_kinds;
};

// Aborts the session however the translation part ends.
struct AbortOnExit {
    gateway_client::RemoteSession& session;
    ~AbortOnExit() { session.abort(); }
};

}  // namespace

bool run(const std::string& config_path, std::mutex* result_gate) {
    const auto parsed = json_text::parse(read_file(config_path));
    if (!parsed || !parsed->is_object()) throw SelfTestError("the configuration is not a JSON object");
    const boost::json::object& config = parsed->as_object();

    const std::string token = unicode_text::trim(read_file(member(config, "token_file")));
    boost::json::object result = gateway_client::check_connection(boost::json::value(token));
    bool verdict = false;

    // Only the JSON boolean true opens a session; a result without "ok" makes at() throw.
    if (result.at("ok") == true) {
        // Both callbacks hold a share of the record, so it lives as long as either of them does.
        auto received = std::make_shared<Received>();
        gateway_client::RemoteSession session(
            boost::json::value(token), "cloud",
            [received](const std::string& pcm) {
                std::lock_guard guard(received->lock);
                received->audio_lengths.push_back(pcm.size());
            },
            [received](const std::string& kind, const boost::json::value&) {
                std::lock_guard guard(received->lock);
                received->event_kinds.push_back(kind);
            });
        // Declared after the session and so destroyed before it: abort() runs on a live object,
        // after a normal finish as well as when a later step throws.
        AbortOnExit abort_on_exit{session};
        session.start();

        std::string audio = read_file(member(config, "audio_file"));
        audio.append(SILENCE_BYTES, '\0');
        // A recording of 7000 bytes grows to 39000 with the silence: twelve full chunks, then one
        // of 600, since substr() stops at the end.
        for (std::size_t offset = 0; offset < audio.size(); offset += CHUNK_BYTES) {
            session.send_audio(std::string_view(audio).substr(offset, CHUNK_BYTES));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const bool normal_finish = session.finish(FINISH_TIMEOUT_SECONDS);

        std::uint64_t english_audio_bytes = 0;
        bool usage_received = false;
        {
            // The callbacks append under this lock, so the vectors cannot grow while the loops
            // read them.
            std::lock_guard guard(received->lock);
            for (std::size_t length : received->audio_lengths) english_audio_bytes += length;
            for (const auto& kind : received->event_kinds) usage_received = usage_received || kind == "usage";
        }
        result["normal_finish"] = normal_finish;
        result["english_audio_bytes"] = english_audio_bytes;
        result["usage_received"] = usage_received;
        // Missing usage is recorded but does not fail the test; callbacks that delivered only
        // empty audio do.
        verdict = normal_finish && english_audio_bytes > 0;
    }

    const std::string result_file = member(config, "result_file");
    const std::string result_text = json_text::write(result, json_text::NonAscii::escaped);
    // Declared outside the condition so that a lock taken below lasts until the function returns,
    // past the write. Without a gate it owns nothing.
    std::unique_lock<std::mutex> gate;
    if (result_gate != nullptr) gate = std::unique_lock(*result_gate);
    write_new_file(result_file, result_text);
    return verdict;
}

}  // namespace network_self_test

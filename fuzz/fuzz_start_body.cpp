// A request body through the JSON body reader and the start validation. A
// text the reader accepts must come back the same after writing and reading
// again; the start route may refuse only with a request error (the fuzz hub
// has no OBS listener, so no run ever starts).
#include "json_text/json_text.hpp"
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine_routes.hpp"
#include "request_error/request_error.hpp"
#include "safe_outputs.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quilmar::obs_feed::Broadcast* hub = new quilmar::obs_feed::Broadcast();
    static quilmar::Engine* engine = new quilmar::Engine(*hub, std::make_unique<fuzz_support::SafeOutputs>());

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json_text::parse(text);
    if (!value) return 0;
    for (auto form : {json_text::NonAscii::as_is, json_text::NonAscii::escaped}) {
        const auto again = json_text::parse(json_text::write(*value, form));
        if (!again || *again != *value) std::abort();
    }
    if (!value->is_object()) return 0;
    try {
        quilmar::start_route(*engine, value->as_object());
    } catch (const RequestError&) {
    }
    if (engine->running()) std::abort();
    return 0;
}

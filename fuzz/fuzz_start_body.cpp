// A request body through the JSON body reader and the start validation. A
// text the reader accepts, once written, must read back to the same value;
// the start route may refuse only with a request error (the fuzz hub
// has no OBS listener, so no run ever starts).
#include "json_text/json_text.hpp"
#include "quilmar/broadcast/broadcast.hpp"
#include "quilmar/engine/engine_routes.hpp"
#include "request_error/request_error.hpp"
#include "safe_outputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

bool same(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
    if (a.is_number() && b.is_number()) {
        const double x = a.to_number<double>();
        const double y = b.to_number<double>();
        return x == y || std::fabs(x - y) <= 1e-14 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto& p = a.get_array();
        const auto& q = b.get_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!same(p[i], q[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto& p = a.get_object();
        const auto& q = b.get_object();
        if (p.size() != q.size()) return false;
        for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j)
            if (i->key() != j->key() || !same(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quilmar::obs_feed::Broadcast* hub = new quilmar::obs_feed::Broadcast();
    static quilmar::Engine* engine = new quilmar::Engine(*hub, std::make_unique<fuzz_support::SafeOutputs>());

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json_text::parse(text);
    if (!value) return 0;
    // What the writer writes reads back to the same value. Numbers are
    // compared loosely: the reader rounds long decimals to a neighbouring
    // double, and a number beyond the double range reads as infinity, which
    // is written as null.
    for (auto form : {json_text::NonAscii::as_is, json_text::NonAscii::escaped}) {
        const auto again = json_text::parse(json_text::write(*value, form));
        if (!again || !same(*value, *again)) std::abort();
    }
    if (!value->is_object()) return 0;
    try {
        quilmar::start_route(*engine, value->as_object());
    } catch (const RequestError&) {
    }
    if (engine->running()) std::abort();
    return 0;
}

// The program's one JSON text form: ", " between members and elements, ": "
// after each key, keys in insertion order, numbers in shortest round-trip
// form, and characters outside ASCII either as themselves (replies, gateway
// messages) or as backslash-u escapes (the self-test result). Reading is
// Boost.JSON with UTF-8 checked and nesting bounded.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace json_text {

enum class NonAscii {
    as_is,    // written as UTF-8
    escaped,  // written as \uXXXX, with surrogate pairs beyond U+FFFF
};

std::string write(const boost::json::value& value, NonAscii non_ascii = NonAscii::as_is);

// Deepest nesting that `parse` accepts by default.
inline constexpr std::size_t MAX_DEPTH = 64;

// Parses one JSON text. Returns nothing for text that is not well-formed
// JSON, that holds invalid UTF-8, or that nests deeper than `max_depth`.
std::optional<boost::json::value> parse(std::string_view text, std::size_t max_depth = MAX_DEPTH);

}  // namespace json_text

// Text as users type it: UTF-8 validity, lengths in code points, trimming of
// Unicode white space (ideographic and no-break spaces included) and cutting
// a text to its last N characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace unicode_text {

bool is_valid_utf8(std::string_view text);

// Number of code points in valid UTF-8 text.
std::size_t length(std::string_view text);

// Removes white space in the Unicode sense from both ends of valid UTF-8 text.
std::string trim(std::string_view text);

// The last `count` code points of valid UTF-8 text (all of it when shorter).
std::string last_chars(std::string_view text, std::size_t count);

}  // namespace unicode_text

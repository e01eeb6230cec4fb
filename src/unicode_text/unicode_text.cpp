#include "unicode_text/unicode_text.hpp"

#include <cstdint>
#include <optional>

namespace unicode_text {
namespace {

struct Decoded {
    char32_t code;
    std::size_t size;
};

// Decodes one code point at `pos`; nullopt for a malformed sequence.
std::optional<Decoded> decode(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t size = 0;
    char32_t code = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { size = 2; code = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { size = 3; code = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { size = 4; code = b0 & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (pos + size > s.size()) return std::nullopt;
    for (std::size_t i = 1; i < size; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (b & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Decoded{code, size};
}

std::size_t sequence_size(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

// White space as Unicode defines it (the characters str.isspace() knows).
bool is_space(char32_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = decode(text, pos);
        if (!d) return false;
        pos += d->size;
    }
    return true;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = decode(text, begin);
        if (!d || !is_space(d->code)) break;
        begin += d->size;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const auto d = decode(text, pos);
        const std::size_t size = d ? d->size : 1;
        if (!d || !is_space(d->code)) end = pos + size;
        pos += size;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string last_chars(std::string_view text, std::size_t count) {
    std::size_t total = length(text);
    if (total <= count) return std::string(text);
    std::size_t skip = total - count;
    std::size_t pos = 0;
    while (skip > 0 && pos < text.size()) {
        pos += sequence_size(static_cast<unsigned char>(text[pos]));
        --skip;
    }
    return std::string(text.substr(pos));
}

}  // namespace unicode_text

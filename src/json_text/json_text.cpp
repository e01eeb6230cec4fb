#include "json_text/json_text.hpp"

#include "unicode_text/unicode_text.hpp"

#include <boost/json/parse.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace json_text {
namespace {

void write_hex4(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view s, NonAscii non_ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || (c == 0x7F && non_ascii == NonAscii::escaped)) write_hex4(out, c);
                else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t size = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        if (i + size > s.size()) size = s.size() - i;
        if (non_ascii == NonAscii::as_is) {
            out.append(s.substr(i, size));
        } else {
            char32_t code = size == 2 ? (c & 0x1F) : size == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < size; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            if (code >= 0x10000) {
                const char32_t v = code - 0x10000;
                write_hex4(out, 0xD800 + (v >> 10));
                write_hex4(out, 0xDC00 + (v & 0x3FF));
            } else {
                write_hex4(out, code);
            }
        }
        i += size;
    }
    out += '"';
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
    out += text;
    // Keep a float visibly a float, so that it reads back as one.
    if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void write_value(std::string& out, const boost::json::value& v, NonAscii non_ascii) {
    switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: write_double(out, v.get_double()); break;
    case boost::json::kind::string: write_string(out, v.get_string(), non_ascii); break;
    case boost::json::kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : v.get_array()) {
            if (!first) out += ", ";
            first = false;
            write_value(out, element, non_ascii);
        }
        out += ']';
        break;
    }
    case boost::json::kind::object: {
        out += '{';
        bool first = true;
        for (const auto& member : v.get_object()) {
            if (!first) out += ", ";
            first = false;
            write_string(out, member.key(), non_ascii);
            out += ": ";
            write_value(out, member.value(), non_ascii);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

std::string write(const boost::json::value& value, NonAscii non_ascii) {
    std::string out;
    write_value(out, value, non_ascii);
    return out;
}

std::optional<boost::json::value> parse(std::string_view text, std::size_t max_depth) {
    if (!unicode_text::is_valid_utf8(text)) return std::nullopt;
    boost::json::parse_options options;
    options.max_depth = max_depth;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(text, ec, {}, options);
    if (ec) return std::nullopt;
    return value;
}

}  // namespace json_text

/*
 * Turns JSON values into text and text back into values. Writing is a recursive walk that appends
 * to one string, with separate routines for strings and doubles. Reading checks the text as UTF-8,
 * then lets Boost.JSON's parser call a handler that pushes finished values on a stack. The end of
 * an array or object folds its elements into one value, so a successful parse leaves just the root
 * to release. The handler also keeps flags about the number being read, which must be cleared
 * before the next number.
 */
#include "json_text/json_text.hpp"

#include "unicode_text/unicode_text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace json_text {
namespace {

// Writes only the low 16 bits, highest digit first: 0xE9 becomes 00e9 after the prefix. Larger
// code points must be split by the caller.
void write_hex4(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

// Expects valid UTF-8: the length of a sequence is taken from its lead byte, and continuation
// bytes are not checked.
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
                // JSON forbids bare control characters below 0x20, so they are escaped in both
                // modes. DEL is legal as it stands and is escaped only when the output must be
                // plain ASCII.
                if (c < 0x20 || (c == 0x7F && non_ascii == NonAscii::escaped)) write_hex4(out, c);
                else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        std::size_t size = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        // A sequence cut off by the end of the string is shortened, so that the reads below stay
        // inside it.
        if (i + size > s.size()) size = s.size() - i;
        if (non_ascii == NonAscii::as_is) {
            out.append(s.substr(i, size));
        } else {
            // The lead byte gives the top bits and each later byte adds six: E2 82 AC goes from
            // 0x2 to 0x82 to 0x20AC.
            char32_t code = size == 2 ? (c & 0x1F) : size == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < size; ++k) code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            // Four hex digits end at U+FFFF, so higher code points become a surrogate pair:
            // U+1F600 leaves 0xF600, which gives d83d and de00.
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
    // JSON has no form for NaN or infinity, so these read back as null, not as a number.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room and ec needs no test. 1.0 comes out as 1 and gets its .0 below, while 1e+30 already
    // shows its exponent.
    std::array<char, 64> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
    out += text;
    // Keep a float visibly a float, so that it reads back as one.
    if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

// Recurses once per nesting level, so the depth of the value sets the stack use.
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

namespace {

// Builds values as Boost.JSON's own parser does, except for a number
// written without fraction or exponent that does not fit 64 bits: it stays
// an integer, the nearest of the int64 and uint64 bounds, where Boost.JSON
// would make it a double and so lose that it was written as an integer.
class ValueBuilder {
public:
    // Boost.JSON's parser requires these four limits of its handler and reports an error when a
    // text exceeds one.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    using error_code = boost::system::error_code;
    using string_view = boost::json::string_view;

    boost::json::value_stack stack;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    // The top n key and value pairs are replaced by one object. When a key occurs twice, the last
    // value wins.
    bool on_object_end(std::size_t n, error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    // Pieces of a split key or string collect on the stack until on_key or on_string adds the last
    // piece and completes it.
    bool on_key_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(string_view s, error_code&) {
        note_number(s);
        return true;
    }
    bool on_int64(std::int64_t i, string_view s, error_code&) {
        note_number(s);
        end_number();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view s, error_code&) {
        note_number(s);
        end_number();
        stack.push_uint64(u);
        return true;
    }
    // The parser also reports integers beyond 64 bits here. 18446744073709551616 becomes the
    // uint64 maximum and -9223372036854775809 the int64 minimum, while 1e3 stays a double.
    bool on_double(double d, string_view s, error_code&) {
        note_number(s);
        // Both facts are copied out first, because end_number clears the flags.
        const bool integer = !real_;
        const bool negative = negative_;
        end_number();
        if (!integer)
            stack.push_double(d);
        else if (negative)
            stack.push_int64(std::numeric_limits<std::int64_t>::min());
        else
            stack.push_uint64(std::numeric_limits<std::uint64_t>::max());
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

private:
    // The number's text may come in parts; only these two facts matter.
    void note_number(string_view s) {
        // Only the first part can carry the sign; a later part starts in the middle of the number.
        if (!in_number_) {
            in_number_ = true;
            negative_ = !s.empty() && s.front() == '-';
        }
        // A point or exponent may turn up in any part, so once set this holds until the number
        // ends.
        if (s.find_first_of(".eE") != string_view::npos) real_ = true;
    }
    void end_number() { in_number_ = negative_ = real_ = false; }

    bool in_number_ = false;
    bool negative_ = false;
    bool real_ = false;
};

}  // namespace

// A number written without fraction or exponent is an integer however long:
// beyond 64 bits it is read as the nearest 64-bit bound (the int64 minimum
// for a negative one, the uint64 maximum otherwise), so that a reader that
// asks for a JSON integer gets one.
std::optional<boost::json::value> parse(std::string_view text, std::size_t max_depth) {
    if (!unicode_text::is_valid_utf8(text)) return std::nullopt;
    boost::json::parse_options options;
    options.max_depth = max_depth;
    boost::json::basic_parser<ValueBuilder> parser(options);
    // The value stack must be reset before the first value is pushed.
    parser.handler().stack.reset();
    boost::system::error_code ec;
    // False says that no more input follows, so an unfinished text is an error. Parsing stops
    // after one value and its trailing whitespace: "1 2" leaves the 2 unread and is refused.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) return std::nullopt;  // more after the value
    if (ec) return std::nullopt;
    // Release needs exactly one value on the stack, which holds only after a complete parse, so
    // both failure checks come first.
    return parser.handler().stack.release();
}

}  // namespace json_text

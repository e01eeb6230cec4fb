// The program's JSON text form and its reader, and the Unicode text helpers.
#include "json_text/json_text.hpp"
#include "unicode_text/unicode_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// boost::json::object iterates in insertion order, so "type" stays ahead of "phrases" and "list";
// a writer that sorted its keys would fail here.
TEST(JsonText, WritesSeparatorsOrderAndNonAsciiAsItself) {
    boost::json::object o;
    o["type"] = "configure";
    o["phrases"] = boost::json::object{{"直播", "live"}, {"b", 1}};
    o["list"] = boost::json::array{1, 2.5, true, nullptr};
    EXPECT_EQ(json_text::write(o),
              R"({"type": "configure", "phrases": {"直播": "live", "b": 1}, "list": [1, 2.5, true, null]})");
    EXPECT_EQ(json_text::write(boost::json::object{}), "{}");
    EXPECT_EQ(json_text::write(boost::json::array{}), "[]");
}

TEST(JsonText, EscapesControlsQuotesAndOptionallyNonAscii) {
    const boost::json::value v = "a\"b\\c\n\t\x01\x7f 译😀";
    EXPECT_EQ(json_text::write(v), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f 译😀\"");
    EXPECT_EQ(json_text::write(v, json_text::NonAscii::escaped), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f \\u8bd1\\ud83d\\ude00\"");
}

TEST(JsonText, WritesNumbersInShortestRoundTripForm) {
    // A double with a whole value keeps its ".0", so 2.0 and the integer 2 stay apart in the text
    // and when it is read back.
    const std::pair<boost::json::value, const char*> cases[] = {
        {1.235, "1.235"}, {0.1, "0.1"}, {2.0, "2.0"}, {-0.5, "-0.5"}, {30.1, "30.1"},
        {1e21, "1e+21"}, {std::int64_t{2}, "2"}, {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {std::int64_t{-7}, "-7"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(json_text::write(value), text);
}

TEST(JsonText, ParseRefusesMalformedInvalidUtf8AndDeepNesting) {
    EXPECT_TRUE(json_text::parse(R"({"a": [1, 2.0]})"));
    EXPECT_TRUE(json_text::parse(R"({"a": [1, 2.0]})")->at("a").as_array()[0].is_int64());
    EXPECT_TRUE(json_text::parse(R"({"a": [1, 2.0]})")->at("a").as_array()[1].is_double());
    EXPECT_TRUE(json_text::parse(" {} \n"));
    // The text must hold exactly one value: trailing words, a second value and empty input fail,
    // as do 100 nested arrays although their brackets balance.
    for (const std::string bad : {std::string("{"), std::string("{} x"), std::string("{}{}"),
                                  std::string("{\"a\": \"\xff\"}"), std::string("NaN"),
                                  std::string(100, '[') + std::string(100, ']'), std::string("")}) {
        EXPECT_FALSE(json_text::parse(bad)) << bad.substr(0, 20);
    }
}

// Written without fraction or exponent, a number is an integer however long.
TEST(JsonText, ParseKeepsIntegersBeyond64BitsIntegers) {
    const auto parsed = json_text::parse(
        "[123456789012345678901234567890, -99999999999999999999, 18446744073709551615, 1e30, -1.0e20, 2]");
    ASSERT_TRUE(parsed);
    const auto& numbers = parsed->as_array();
    // Too large for 64 bits, the integer is clamped to the nearest limit, here the largest uint64,
    // instead of turning into a double.
    EXPECT_EQ(numbers[0], boost::json::value(std::uint64_t{18446744073709551615u}));
    EXPECT_TRUE(numbers[0].is_uint64());
    EXPECT_TRUE(numbers[1].is_int64());
    EXPECT_EQ(numbers[1].as_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(numbers[2].is_uint64());
    EXPECT_TRUE(numbers[3].is_double());
    EXPECT_TRUE(numbers[4].is_double());
    EXPECT_TRUE(numbers[5].is_int64());
}

TEST(UnicodeText, TrimsUnicodeWhiteSpaceAndCountsCodePoints) {
    EXPECT_EQ(unicode_text::trim("\u3000\u00a0 tok-en\t\n\u3000"), "tok-en");
    EXPECT_EQ(unicode_text::trim("  "), "");
    EXPECT_EQ(unicode_text::trim("a b"), "a b");
    // Code points are counted, not bytes: 3+3+1+1+4 bytes make 5.
    EXPECT_EQ(unicode_text::length("译音ab😀"), 5u);
    EXPECT_EQ(unicode_text::last_chars("译音ab😀", 3), "ab😀");
    EXPECT_EQ(unicode_text::last_chars("ab", 3), "ab");
    EXPECT_TRUE(unicode_text::is_valid_utf8("译音"));
    // In turn: a byte UTF-8 never uses, an overlong zero, the surrogate U+D800, and a three-byte
    // sequence cut after two.
    for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe8\xaf"}) EXPECT_FALSE(unicode_text::is_valid_utf8(bad));
}

}  // namespace

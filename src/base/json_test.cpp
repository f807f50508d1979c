/*
 * Pins the exact text the JSON writer produces and what the parser and the accessors do with odd
 * input. Quoting, numbers and scalars are checked through tables and single values, and a shared
 * record then goes through the compact form, the indented form and a round trip. The last tests
 * parse broken, over-deep or wrongly typed text and expect an error or a zero value.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tl::json {
namespace {

std::string Q(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonQuoteTest, EscapesAsGoEncoder) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is written as is
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},  // truncated sequence: each byte replaced
      {"中文 é 😀", "\"中文 é 😀\""},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Q(c.in), c.want) << c.want;
}

TEST(JsonNumberTest, FloatsAsGo) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21. For
  // 1.2345678901234568e20 there are 17 significant digits and 21 integer places, so four zeros are
  // appended. For 0.000123 the digits 123 follow three zeros after the point.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {-3e-10, "-3e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.000123, "0.000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.want;
  EXPECT_EQ(Marshal(Value(std::nan(""))), "null");
  EXPECT_EQ(Marshal(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonMarshalTest, ScalarsAndIntegers) {
  EXPECT_EQ(Marshal(Value()), "null");
  EXPECT_EQ(Marshal(Value(true)), "true");
  EXPECT_EQ(Marshal(Value(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(Marshal(Value(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // Four bytes make one full base64 group, "hi!" as aGkh, and one leftover byte, which gives two
  // characters and two padding signs.
  EXPECT_EQ(Marshal(Value::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");
}

class JsonRecordTest : public ::testing::Test {
 protected:
  // rec_ starts as null and becomes an object at the first member access; nested is created the
  // same way by its inner key.
  void SetUp() override {
    // Members stay in insertion order, not sorted: "z" before "a".
    rec_["z"] = "last<first>";
    rec_["a"] = 1;
    rec_["list"] = Value::array({1, "two", nullptr});
    rec_["empty_list"] = Value::array();
    rec_["empty_obj"] = Value::object();
    rec_["nested"]["k"] = false;
  }
  Value rec_;
};

TEST_F(JsonRecordTest, CompactKeepsMemberOrder) {
  EXPECT_EQ(Marshal(rec_),
            R"({"z":"last\u003cfirst\u003e","a":1,"list":[1,"two",null],"empty_list":[],"empty_obj":{},)"
            R"("nested":{"k":false}})");
}

TEST_F(JsonRecordTest, IndentIsTwoSpacesWithoutFinalNewline) {
  // Empty arrays and objects stay on one line even when indenting.
  EXPECT_EQ(MarshalIndent(rec_),
            "{\n"
            "  \"z\": \"last\\u003cfirst\\u003e\",\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"nested\": {\n"
            "    \"k\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(MarshalIndent(Value(3)), "3");
  EXPECT_EQ(MarshalIndent(Value::object()), "{}");
}

TEST_F(JsonRecordTest, RoundTripsThroughParse) {
  auto back = Parse(Marshal(rec_));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(Marshal(*back), Marshal(rec_));
  // The first key is still z, so parsing keeps the order of the text too.
  EXPECT_EQ(back->begin().key(), "z");
}

TEST(JsonParseTest, ErrorsAndInvalidUtf8) {
  auto bad = Parse(R"({"a": )");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid json: ")) << bad.error().message();
  EXPECT_FALSE(Parse("").has_value());
  // The text the parser stopped at can be a secret of the file; the error never quotes it.
  auto leaky = Parse(R"({"api_key": "sk-secret-value)");
  // The string lacks its closing quote, so the token the parser stopped at contains the value;
  // Parse cuts the message before that part.
  ASSERT_FALSE(leaky.has_value());
  EXPECT_EQ(leaky.error().message().find("sk-secret"), std::string::npos) << leaky.error().message();
  EXPECT_FALSE(Parse("{} trailing").has_value());
  // The byte is first mended to U+FFFD, which is still a syntax error outside a string.
  EXPECT_FALSE(Parse("\xff").has_value());

  // One level above the limit of 10000. The brackets are balanced, so depth alone causes the
  // failure.
  auto deep = Parse(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid json: exceeded max depth");
  EXPECT_TRUE(Parse(std::string(100, '[') + std::string(100, ']')).has_value());
  EXPECT_TRUE(Parse(R"(["[[[[", "\"{"])").has_value());  // brackets inside strings do not count

  // Go's decoder reads invalid bytes inside strings as U+FFFD.
  auto mended = Parse("{\"s\":\"a\xff" "b\"}");
  ASSERT_TRUE(mended.has_value());
  // The literal is split before b, which is a hex digit and would otherwise be read as part of the
  // \x escape.
  EXPECT_EQ(GetString(*mended, "s"), "a\xef\xbf\xbd" "b");
}

TEST(JsonGetTest, WrongKindsGiveZeroValues) {
  auto v = Parse(R"({"s":"x","n":42,"neg":-3,"big":18446744073709551615,"f":1.5,"b":true,"z":null,"o":{}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(GetString(*v, "s"), "x");
  EXPECT_EQ(GetString(*v, "n"), "");
  EXPECT_EQ(GetString(*v, "missing"), "");
  EXPECT_EQ(GetInt64(*v, "n"), 42);
  EXPECT_EQ(GetInt64(*v, "neg"), -3);
  // The value is 2^64 - 1, beyond int64_t, and gives 0 instead of wrapping to -1. The 1.5 below is
  // not truncated to 1 either.
  EXPECT_EQ(GetInt64(*v, "big"), 0);
  EXPECT_EQ(GetInt64(*v, "f"), 0);
  EXPECT_EQ(GetInt64(*v, "s"), 0);
  EXPECT_TRUE(GetBool(*v, "b"));
  EXPECT_FALSE(GetBool(*v, "s"));
  // A null member counts as absent, while the empty object below is found.
  EXPECT_EQ(Find(*v, "z"), nullptr);
  ASSERT_NE(Find(*v, "o"), nullptr);
  EXPECT_TRUE(Find(*v, "o")->is_object());
  // Not an object at all.
  EXPECT_EQ(Find(Value::array({1}), "a"), nullptr);
  EXPECT_EQ(GetString(Value("s"), "s"), "");
}

}  // namespace
}  // namespace tl::json

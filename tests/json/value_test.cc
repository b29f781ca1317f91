/*
 * Checks how JSON text becomes a Value and how a Value becomes text again. Most tests pass text
 * through parse_document, look at the resulting kind or content, and compare to_json with the one
 * canonical form expected. The others cover input that must be refused, values built in code, and
 * a simdjson parser used for several documents. The tests share no state, so they can run in any
 * order.
 */
#include "json/value.h"
#include "json/ondemand.h"

#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace lumo::json {
namespace {

TEST(JsonValue, ParsesNumbersExactlyWhereTheyFit) {
  // Integer text takes the first kind that holds it: int64, then uint64, then double. So
  // 9223372036854775807 is int64, one more is uint64, and 18446744073709551616, which is 2^64,
  // becomes a rounded double. A fraction or exponent makes a double even for whole values: 1e2 is
  // written 100.0.
  struct Case {
    const char* text;
    Kind kind;
    const char* canonical;
  } cases[] = {
      {"0", Kind::int64, "0"},
      {"-0", Kind::int64, "0"},
      {"9007199254740993", Kind::int64, "9007199254740993"},  // 2^53 + 1
      {"-9223372036854775808", Kind::int64, "-9223372036854775808"},
      {"9223372036854775807", Kind::int64, "9223372036854775807"},
      {"9223372036854775808", Kind::uint64, "9223372036854775808"},
      {"18446744073709551615", Kind::uint64, "18446744073709551615"},
      {"18446744073709551616", Kind::number, "1.8446744073709552e+19"},
      {"-9223372036854775809", Kind::number, "-9.223372036854776e+18"},
      {"123456789012345678901234567890", Kind::number, "1.2345678901234568e+29"},
      {"1.0", Kind::number, "1.0"},
      {"-0.0", Kind::number, "-0.0"},
      {"1e2", Kind::number, "100.0"},
      {"2.5E-3", Kind::number, "0.0025"},
      {"1e-400", Kind::number, "0.0"},  // underflow rounds to zero, as any reader does
      {"1.7976931348623157e308", Kind::number, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto v = parse_document(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(to_json(*v), c.canonical) << c.text;
  }
  auto neg_zero = parse_document("-0.0");
  ASSERT_TRUE(neg_zero);
  // The sign bit is read directly because -0.0 and 0.0 compare equal.
  EXPECT_TRUE(std::signbit(neg_zero->as_double()));
}

TEST(JsonValue, RefusesNumbersBeyondDouble) {
  // Overflow is an error, unlike the underflow of 1e-400 above, and one such number inside an
  // array or object refuses the whole document.
  for (const char* text : {"1e400", "-1e400", "[1,1e309]", R"({"a":2e308})"}) {
    auto v = parse_document(text);
    EXPECT_FALSE(v) << text;
  }
}

TEST(JsonValue, ObjectsSortedAndLastDuplicateWins) {
  auto v = parse_document(R"({"b":1,"a":{"y":[true,null],"x":"s"},"b":2,"A":-1})");
  ASSERT_TRUE(v) << v.error();
  // Keys are ordered by byte value, so "A" (0x41) comes before "a" (0x61), and nested objects are
  // sorted as well.
  EXPECT_EQ(to_json(*v), R"({"A":-1,"a":{"x":"s","y":[true,null]},"b":2})");
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->as_int64(), 2);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonValue, StringsUnescapedAndWrittenCanonically) {
  auto v = parse_document(R"(["\u00e9\/\ud83d\ude00","\u0001\u007f","a\"b"])");
  ASSERT_TRUE(v) << v.error();
  // The surrogate pair d83d de00 joins to U+1F600, which is the four bytes f0 9f 98 80 in UTF-8.
  // On output the slash and 0x7f stay as they are, while the control character 0x01 is escaped
  // again.
  EXPECT_EQ(v->as_array()[0].as_string(), "\xc3\xa9/\xf0\x9f\x98\x80");
  EXPECT_EQ(to_json(*v), "[\"\xc3\xa9/\xf0\x9f\x98\x80\",\"\\u0001\x7f\",\"a\\\"b\"]");
}

TEST(JsonValue, RefusesInvalidInput) {
  // Held as std::string because the last case contains a NUL byte; its explicit length of 4 keeps
  // the bracket after it.
  const std::string cases[] = {
      "",
      "   ",
      "[1,]",
      "{\"a\" 1}",
      "[1] 2",
      "1 2",
      "{} {}",
      "[1]]",
      "tru",
      "nul",
      "\"abc",
      "\"\\ud800\"",          // lone surrogate
      "\"\xff\"",             // invalid UTF-8
      "\"a\x01\"",            // raw control character
      "01",
      "[-]",
      "{\"a\":1,}",
      std::string("[1\0]", 4),
  };
  for (const auto& text : cases) {
    auto v = parse_document(text);
    EXPECT_FALSE(v) << "accepted: " << text;
  }
}

TEST(JsonValue, DepthLimit) {
  // The limit is inclusive: with a limit of 4, four nested arrays pass and five are refused.
  std::string ok(4, '[');
  ok += std::string(4, ']');
  EXPECT_TRUE(parse_document(ok, 4));
  std::string deep(5, '[');
  deep += std::string(5, ']');
  EXPECT_FALSE(parse_document(deep, 4));
  std::string very_deep(100000, '[');
  very_deep += std::string(100000, ']');
  // No limit is passed here, so this relies on the default one.
  EXPECT_FALSE(parse_document(very_deep));  // refused, no stack overflow
}

TEST(JsonValue, ScalarDocumentsAndWhitespace) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {" true ", "true"}, {"null", "null"}, {"\"x\"\n", "\"x\""}, {" -12 ", "-12"},
      {"\t[ 1 , {} ]\r\n", "[1,{}]"}, {"3.25", "3.25"},
  };
  for (const auto& c : cases) {
    auto v = parse_document(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(to_json(*v), c.canonical);
  }
}

TEST(JsonValue, RoundTripIsStable) {
  // Includes an empty key, an escaped NUL and the largest uint64. Comparing values as well as text
  // would reveal a number that changed kind on the way.
  const char* text =
      R"({"z":[1,-2,3.5,1e300,18446744073709551615,"t\u0000",{"":null}],"a":{"c":false,"b":[]}})";
  auto v = parse_document(text);
  ASSERT_TRUE(v) << v.error();
  const std::string once = to_json(*v);
  auto again = parse_document(once);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(to_json(*again), once);
}

TEST(JsonValue, BuildAndSet) {
  // The repeated "b" keeps its last value, 2, as in parsing. Below, set adds the absent "c" and
  // replaces the existing "a".
  Value v = Value::object({{"b", 1}, {"a", "x"}, {"b", 2u}});
  v.set("c", Array{Value(), true, 0.5});
  v.set("a", std::int64_t{-3});
  EXPECT_EQ(to_json(v), R"({"a":-3,"b":2,"c":[null,true,0.5]})");
  // Whether 7 came from a signed or an unsigned type makes no difference to equality, but the
  // double 7.0 is a different value.
  EXPECT_EQ(Value(std::uint64_t{7}), Value(7));
  EXPECT_FALSE(Value(7.0) == Value(7));
}

TEST(JsonValue, ReusedParser) {
  simdjson::ondemand::parser parser;
  for (int i = 0; i < 3; ++i) {
    auto v = parse_document(parser, R"({"n":[1,2,3]})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(to_json(*v), R"({"n":[1,2,3]})");
  }
  // The truncated document comes before a valid one to show that a failed parse leaves the parser
  // usable.
  EXPECT_FALSE(parse_document(parser, "[1,"));
  EXPECT_TRUE(parse_document(parser, "[]"));
}

}  // namespace
}  // namespace lumo::json

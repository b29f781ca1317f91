/*
 * Checks, byte for byte, the JSON text that the number and string helpers and the Writer append.
 * The helpers are tested on their own with tables of inputs and expected texts. The Writer tests
 * make a sequence of begin, key, value and end calls and compare the caller's string once the
 * outermost container is closed.
 */
#include "json/writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lumo::json {
namespace {

TEST(JsonString, EscapesMinimally) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\n", R"("\"\n")"},  // quote then line feed
      {"a\\b", R"("a\\b")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"/\x7f", "\"/\x7f\""},               // slash and DEL copied
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},  // UTF-8 copied
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 is valid JSON as is
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

// A whole number in plain form keeps ".0" so that a reader takes it for a double: 1e15 ends in
// ".0", while 1e16 is marked by its exponent.
TEST(JsonNumber, DoublesShortestAndReadBackAsDoubles) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {0.00012, "0.00012"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-0.75, "-0.75"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {9007199254740993.0, "9007199254740992.0"},  // not representable: nearest double
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1234567890123456.7, "-1234567890123456.8"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
  };
  for (const auto& c : cases) EXPECT_EQ(double_text(c.in), c.out) << c.out;
}

TEST(JsonNumber, NonFiniteHasNoJsonForm) {
  // Both refused calls share one string, so the empty result shows that neither left a partial
  // text behind.
  std::string out;
  EXPECT_FALSE(append_finite_double(out, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(append_finite_double(out, -std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
  EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonNumber, IntegersExact) {
  std::string out;
  append_int64(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_uint64(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  // 2^53 + 1 is the first whole number a double cannot hold; a detour through double would print a
  // last digit of 2.
  append_int64(out, (std::int64_t{1} << 53) + 1);
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 9007199254740993");
}

TEST(JsonWriter, CompactWithCommasAndColons) {
  // The text already present must stay, and must not earn the first element a comma.
  std::string out = "prefix:";
  Writer w(out);
  w.begin_array();
  w.int64(1);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.string("x");
  w.null();
  w.boolean(false);
  w.number(0.5);
  w.raw(R"({"z":1})");
  w.end_array();
  EXPECT_TRUE(w.complete());
  EXPECT_EQ(out, R"(prefix:[1,{},[],"x",null,false,0.5,{"z":1}])");
}

TEST(JsonWriter, SortsMembersByBytesAtEveryLevel) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("b");
  w.begin_object();
  w.member("y", "1");
  w.member("x", "2");
  w.end_object();
  w.key("B");  // upper case sorts before lower case
  w.int64(1);
  w.key("\xc3\xa9");  // non-ASCII after ASCII
  w.int64(2);
  w.key("a\n");  // compared unescaped: "a\n" < "ab"
  w.begin_array();
  w.uint64(3);
  w.end_array();
  w.key("ab");
  w.null();
  w.key("");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(out, "{\"\":true,\"B\":1,\"a\\n\":[3],\"ab\":null,\"b\":{\"x\":\"2\",\"y\":\"1\"},"
                 "\"\xc3\xa9\":2}");
}

// The later value wins even though it is of another kind, and the name is written once.
TEST(JsonWriter, RepeatedNameKeepsLastValue) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.member("k", "first");
  w.member("a", "x");
  w.key("k");
  w.begin_array();
  w.string("last");
  w.end_array();
  w.end_object();
  EXPECT_EQ(out, R"({"a":"x","k":["last"]})");
}

}  // namespace
}  // namespace lumo::json

// The emulator's JSON: exact integers, canonical output and ordering across number kinds.
#include <gtest/gtest.h>

#include "emulator/engine.h"
#include "emulator/json_value.h"

namespace lumo::emulator {
namespace {

// Checks the JSON functions that the emulator's comparisons and answers build on: parsing,
// canonical writing, ordering and splitting text into words. Parsed values are written back or
// compared, so a lost digit shows up as different text or a wrong order.
TEST(Json, CanonicalDoubles) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},       {2.0, "2.0"},     {100.0, "100.0"},        {0.00012, "0.00012"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},  {-0.75, "-0.75"}, {0.0, "0.0"},            {-0.0, "-0.0"},
      {123456.789, "123456.789"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(canonical_double(d), text) << text;
}

TEST(Json, ParsesAndWritesExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {" {\"b\":1,\"a\":[true,null,2.50]} ", "{\"a\":[true,null,2.5],\"b\":1}"},
      {"9007199254740993", "9007199254740993"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // beyond 64 bits: a double
      {"\"q\\\"\\n\\u0001/\"", "\"q\\\"\\n\\u0001/\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
  };
  for (auto [in, out] : cases) {
    auto v = parse_json(in);
    ASSERT_TRUE(v) << in << ": " << v.error();
    EXPECT_EQ(canonical_json(*v), out);
  }
  // 1e400 is refused because it exceeds the range of a double, while the 20-digit integer above
  // still becomes one.
  for (const char* bad : {"", "1e400", "{\"a\":1} x", "[1,", "\"\xff\"", "nul"}) EXPECT_FALSE(parse_json(bad)) << bad;
}

TEST(Json, OrdersNumbersAcrossKinds) {
  auto j = [](const char* t) { return *parse_json(t); };
  EXPECT_TRUE(json_equal(j("1"), j("1.0")));
  EXPECT_FALSE(json_equal(j("1"), j("\"1\"")));
  EXPECT_TRUE(compare_json(j("9007199254740992"), j("9007199254740993")) < 0);
  EXPECT_TRUE(compare_json(j("9007199254740993"), j("9007199254740992.0")) > 0);  // no rounding to double
  // Converted to unsigned 64 bits, -1 would become exactly this large number, so the signs have to
  // be compared first.
  EXPECT_TRUE(compare_json(j("-1"), j("18446744073709551615")) < 0);
  // Kinds have a fixed order: booleans before numbers, numbers before text.
  EXPECT_TRUE(compare_json(j("true"), j("0")) < 0);
  EXPECT_TRUE(compare_json(j("5"), j("\"a\"")) < 0);
}

// Words are lowercased and split at punctuation and blanks; an underscore stays inside its word.
TEST(Json, TextTokens) {
  EXPECT_EQ(text_tokens("Disk FULL: /var/lib_x, retry#2"),
            (std::vector<std::string>{"disk", "full", "var", "lib_x", "retry", "2"}));
}

}  // namespace
}  // namespace lumo::emulator

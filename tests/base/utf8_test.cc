#include "base/utf8.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace lumo::utf8 {
namespace {

bool reference_valid(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

// Every string of one to three bytes, each also behind and inside runs of ASCII long enough
// for the eight-byte fast path to skip part of it.
TEST(Utf8, ValidAgreesWithSimdjsonOnEveryShortSequence) {
  std::string s;
  for (std::uint32_t n = 0; n < (1u << 24); ++n) {
    s.assign({static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)});
    ASSERT_EQ(is_valid(s), reference_valid(s)) << std::hex << n;
    if (n < (1u << 16)) {
      const std::string two = s.substr(1);
      ASSERT_EQ(is_valid(two), reference_valid(two)) << std::hex << n;
    }
  }
  for (const std::string tail : {"\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80",
                                 "\xF0\x8F\xBF\xBF", "\xED\x9F\xBF", "\xED\xA0\x80", "\xFF",
                                 "\xC3\xA9", "\xC3"}) {
    for (std::size_t before = 0; before < 17; ++before) {
      const std::string t = std::string(before, 'a') + tail + std::string(before % 9, 'z');
      EXPECT_EQ(is_valid(t), reference_valid(t)) << before;
    }
  }
}

struct DecodeCase {
  const char* bytes;
  std::size_t well_formed;  // length decoded, 0: refused
  std::size_t shape;
  char32_t code_point;      // when decoded by shape
};

TEST(Utf8, DecodeStrictnesses) {
  const DecodeCase cases[] = {
      {"a", 1, 1, U'a'},
      {"\xC3\xA9", 2, 2, 0xE9},
      {"\xC1\xBF", 0, 0, 0},           // two-byte overlong: refused by both
      {"\xE0\x80\xA0", 0, 3, 0x20},    // overlong space
      {"\xED\xA0\x80", 0, 3, 0xD800},  // surrogate
      {"\xF0\x80\x80\xA0", 0, 4, 0x20},
      {"\xF4\x90\x80\x80", 0, 4, 0x110000},
      {"\xF5\x80\x80\x80", 0, 0, 0},
      {"\xE2\x80", 0, 0, 0},           // cut short
      {"\xE3\x80\x80", 3, 3, 0x3000},
  };
  for (const DecodeCase& c : cases) {
    char32_t out = 0;
    EXPECT_EQ(decode(c.bytes, 0, out), c.well_formed) << c.bytes;
    EXPECT_EQ(decode(c.bytes, 0, out, Check::shape), c.shape) << c.bytes;
    if (c.shape) {
      EXPECT_EQ(out, c.code_point) << c.bytes;
    }
  }
}

TEST(Utf8, WhiteSpace) {
  EXPECT_EQ(trim_white_space("\u3000\t a b \u2028\u0085"), "a b");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  // Trimming reads by shape: an overlong space is trimmed too.
  EXPECT_EQ(trim_white_space("\xE0\x80\xA0x"), "x");
  EXPECT_FALSE(has_non_space("\u00a0\u2029 \r\n"));
  EXPECT_TRUE(has_non_space("\xE0\x80\xA0"));  // not well-formed: content
  EXPECT_TRUE(has_non_space("\u200b"));        // zero width, but not white space
}

TEST(Utf8, LossyRoundTrip) {
  const std::string in = "caf\xC3\xA9 \xFF\xE2\x82 \xF0\x9F\x98\x80";
  std::string out;
  for (std::size_t i = 0; i < in.size();) append(out, next_code_point(in, i));
  EXPECT_EQ(out, "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace lumo::utf8

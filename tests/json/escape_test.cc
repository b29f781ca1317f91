// The escaping of JSON strings: the canonical writer, the word-at-a-time form and JsonText.
#include <gtest/gtest.h>

#include <string>

#include "json/escape.h"
#include "json/text_buffer.h"
#include "json/writer.h"

namespace lumo::json {
namespace {

TEST(JsonEscaping, SameBytesAsTheCanonicalWriter) {
  // Every byte value at every offset of an eight-byte word, inside runs of plain text.
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 17; ++at) {
      std::string s(at, 'a');
      s.push_back(static_cast<char>(c));
      s += "bcdefghijk\"\\\x01z";
      s.resize(at + 1 + (at % 13));
      std::string fast, canonical;
      append_json_escaped(fast, s);
      json::append_escaped(canonical, s);
      ASSERT_EQ(fast, canonical) << c << " at " << at;
      JsonText text;
      text.put("x");
      text.put_escaped(s);
      ASSERT_EQ(text.view(), "x" + canonical) << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace lumo::json

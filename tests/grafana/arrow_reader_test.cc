/*
 * Exercises read_arrow_file on bytes that write_arrow_file makes from the shared frames: rendered
 * values and an unaligned start must read back, while cut or damaged input must come back as an
 * error. The damage cases share one path: sample_layout writes a good file and lets the reader
 * locate its footer, Layout turns flatbuffer pointers into byte offsets, a case overwrites a few
 * bytes there, and the result is read again. The error text is compared as well, so a file refused
 * for some other reason than the intended one still fails the test.
 */
#include "grafana/arrow/reader.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "arrow_test_frames.h"
#include "grafana/arrow/arrow_ipc_generated.h"
#include "grafana/arrow/writer.h"

namespace lumo::grafana {
namespace {

namespace fb = arrowfb;

// Where the pieces of a written file sit, found through the reader's own view of it, so the
// cases below can damage exactly one of them.
struct Layout {
  // Positions are kept as offsets into this string, not as pointers, so they still hold after the
  // struct is returned or copied.
  std::string bytes;
  std::size_t footer_at = 0;
  std::size_t batch_at = 0;  // the record batch message's continuation marker

  const fb::Footer* footer() const {
    return flatbuffers::GetRoot<fb::Footer>(bytes.data() + footer_at);
  }
  const fb::Message* batch() const {
    // Eight bytes precede the flatbuffer: the 4-byte continuation marker and the 4-byte metadata
    // length.
    return flatbuffers::GetRoot<fb::Message>(bytes.data() + batch_at + 8);
  }
  std::size_t offset_of(const void* p) const {
    return static_cast<std::size_t>(static_cast<const char*>(p) - bytes.data());
  }
  std::size_t body_at() const {
    // The block's metadata length counts from the continuation marker, prefix and padding
    // included, so adding it to batch_at lands on the first body byte.
    return batch_at + static_cast<std::size_t>(footer()->record_batches()->Get(0)->meta_data_length());
  }
  // A scalar field of a table, which the generated accessors only hand out by value.
  std::size_t field_of(const void* table, flatbuffers::voffset_t vt) const {
    // GetAddressOf gives null for a field the table does not store, and flatbuffers by default
    // leaves out fields that hold their default. The two fields patched through here, body length
    // and row count, are non-zero in the sample and so are present.
    return offset_of(reinterpret_cast<const flatbuffers::Table*>(table)->GetAddressOf(vt));
  }
  template <class T>
  void put(std::size_t at, T v) {
    // T decides how many bytes are overwritten, which is why callers spell it out: a footer length
    // needs int32_t, a block offset int64_t. memcpy also copes with positions not aligned for T.
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
};

Layout sample_layout() {
  auto bytes = write_arrow_file(testing::sample_frame());
  // EXPECT, because gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(bytes);
  Layout l;
  l.bytes = *bytes;
  auto read = read_arrow_file(l.bytes);
  EXPECT_TRUE(read) << read.error();
  l.footer_at = read->footer_offset;
  // footer() reads through footer_at, so that has to be set first.
  l.batch_at = static_cast<std::size_t>(l.footer()->record_batches()->Get(0)->offset());
  return l;
}

TEST(ArrowReader, RendersValuesAsLumoHostPrintsThem) {
  auto bytes = write_arrow_file(testing::sample_frame());
  ASSERT_TRUE(bytes);
  auto read = read_arrow_file(*bytes);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->rows, 13u);
  const auto& f = read->fields;
  EXPECT_EQ(f[0].value(0), "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(f[0].value(1), "null");
  EXPECT_EQ(f[0].value(5), "1928-10-21T16:53:20.000000005Z");  // before the epoch
  EXPECT_EQ(f[1].value(0), "null");
  EXPECT_EQ(f[1].value(1), "line 1 \xe2\x9c\x93");
  EXPECT_EQ(f[1].value(3), "");
  EXPECT_EQ(f[2].value(2), "-2147483648");
  EXPECT_EQ(f[3].value(3), "18446744073709551615");
  EXPECT_EQ(f[4].value(1), "0.25");
  EXPECT_EQ(f[4].value(4), "-0");
  // Printed with 17 significant digits, enough to restore the exact double, hence the trailing 1.
  EXPECT_EQ(f[4].value(6), "1.0000000000000001e+300");
  EXPECT_EQ(f[4].value(13), "null");  // past the last row
  EXPECT_EQ(f[5].values().size(), 13u);
  EXPECT_EQ(f[5].values()[7], std::string(1000, 'x'));
}

TEST(ArrowReader, ReadsAFileThatDoesNotStartOnAnAlignedAddress) {
  auto bytes = write_arrow_file(testing::sample_frame());
  ASSERT_TRUE(bytes);
  // The string's heap buffer is aligned, so the view that skips the "x" starts at an odd address
  // and the file's 8-byte boundaries no longer match those of memory.
  const std::string shifted = "x" + *bytes;
  auto read = read_arrow_file(std::string_view(shifted).substr(1));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->rows, 13u);
  EXPECT_EQ(read->fields[1].value(2), "line 2 \xe2\x9c\x93");
}

TEST(ArrowReader, RefusesEveryTruncation) {
  // One file with a record batch and one with just schema and footer, so cuts fall in both shapes.
  for (const Frame& frame : {testing::sample_frame(), testing::empty_frame()}) {
    auto bytes = write_arrow_file(frame);
    ASSERT_TRUE(bytes);
    for (std::size_t n = 0; n < bytes->size(); ++n) {
      // A copy of exactly n bytes, so reading past it is a sanitizer error, not a quiet read.
      const std::string cut = bytes->substr(0, n);
      auto read = read_arrow_file(cut);
      ASSERT_FALSE(read) << n;
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(read.error().rfind("arrow: ", 0), 0u) << read.error();
    }
  }
}

struct Malformed {
  const char* name;
  std::function<void(Layout&)> damage;
  const char* error;  // part of the message
};

// Equal to 2^63 - 8: a multiple of 8, so alignment alone does not rule it out, yet adding 8 or
// more overflows int64.
constexpr std::int64_t kWraps = std::numeric_limits<std::int64_t>::max() - 7;

TEST(ArrowReader, RefusesMalformedFiles) {
  // Start of the footer's 24-byte block entry: offset at +0, metadata length at +8, body length at
  // +16.
  auto block = [](Layout& l) { return l.offset_of(l.footer()->record_batches()->Get(0)); };
  // Start of a 16-byte buffer entry, offset then length. Entries follow field order: 0 and 1 are
  // the time column's validity and values; 2, 3 and 4 are the body column's validity, offsets and
  // data.
  auto buffer = [](Layout& l, int i) {
    return l.offset_of(l.batch()->header_as_RecordBatch()->buffers()->Get(i));
  };
  // Start of a field's node: row count at +0, null count at +8.
  auto node = [](Layout& l, int i) {
    return l.offset_of(l.batch()->header_as_RecordBatch()->nodes()->Get(i));
  };
  const Malformed cases[] = {
      {"bad leading magic", [](Layout& l) { l.bytes[0] = 'B'; }, "bad leading magic"},
      {"bad trailing magic", [](Layout& l) { l.bytes.back() = '2'; }, "bad trailing magic"},
      {"footer length past the start",
       [](Layout& l) { l.put<std::int32_t>(l.bytes.size() - 10, 0x7FFFFFF8); }, "bad footer length"},
      {"negative footer length",
       [](Layout& l) { l.put<std::int32_t>(l.bytes.size() - 10, -8); }, "bad footer length"},
      {"footer that does not verify",
       [](Layout& l) { l.put<std::uint32_t>(l.footer_at, 0xFFFFFFF0u); }, "footer does not verify"},
      {"no end-of-stream marker",
       [](Layout& l) { l.put<std::uint32_t>(l.footer_at - 8, 0); }, "end-of-stream"},
      {"schema message marker missing", [](Layout& l) { l.put<std::uint32_t>(8, 0); },
       "continuation marker"},
      {"schema message length past the end",
       [](Layout& l) { l.put<std::uint32_t>(12, 0xFFFFFFF8u); }, "metadata beyond the data"},
      {"block offset that wraps", [&](Layout& l) { l.put<std::int64_t>(block(l), kWraps); },
       "not where the previous message ended"},
      {"negative block offset", [&](Layout& l) { l.put<std::int64_t>(block(l), -8); },
       "negative block"},
      {"negative block body length",
       [&](Layout& l) { l.put<std::int64_t>(block(l) + 16, -8); }, "negative block"},
      {"body length that wraps, in block and message alike",
       [&](Layout& l) {
         // Both copies get the same value, so they agree and the check against the end of the data
         // is the one that must fail.
         l.put<std::int64_t>(block(l) + 16, kWraps);
         l.put<std::int64_t>(l.field_of(l.batch(), fb::Message::VT_BODY_LENGTH), kWraps);
       },
       "body beyond the data"},
      {"block metadata length differs",
       [&](Layout& l) { l.put<std::int32_t>(block(l) + 8, 8); }, "metadata length differs"},
      {"negative buffer offset", [&](Layout& l) { l.put<std::int64_t>(buffer(l, 1), -8); },
       "negative buffer"},
      {"buffer offset that wraps", [&](Layout& l) { l.put<std::int64_t>(buffer(l, 1), kWraps); },
       "buffer beyond the body"},
      {"buffer length past the end",
       [&](Layout& l) { l.put<std::int64_t>(buffer(l, 1) + 8, std::int64_t{1} << 40); },
       "buffer beyond the body"},
      {"negative buffer length", [&](Layout& l) { l.put<std::int64_t>(buffer(l, 1) + 8, -16); },
       "negative buffer"},
      {"buffer count that does not match",
       [](Layout& l) {
         const auto* buffers = l.batch()->header_as_RecordBatch()->buffers();
         // Four fixed-width columns with two buffers and two text columns with three make 14; the
         // prefix now says 13.
         l.put<std::uint32_t>(l.offset_of(buffers), buffers->size() - 1);  // the length prefix
       },
       "buffer count differs"},
      {"more rows than the body holds",
       [](Layout& l) {
         const auto at = l.field_of(l.batch()->header_as_RecordBatch(), fb::RecordBatch::VT_LENGTH);
         l.put<std::int64_t>(at, std::numeric_limits<std::int64_t>::max());
       },
       "more rows than the body holds"},
      {"buffers that overlap",
       [&](Layout& l) { l.put<std::int64_t>(buffer(l, 3), l.batch()->header_as_RecordBatch()->buffers()->Get(1)->offset()); },
       "buffers overlap"},
      {"negative null count", [&](Layout& l) { l.put<std::int64_t>(node(l, 0) + 8, -1); },
       "null count"},
      {"null count past the rows",
       [&](Layout& l) { l.put<std::int64_t>(node(l, 0) + 8, std::numeric_limits<std::int64_t>::max()); },
       "null count"},
      {"text offset past the data",
       [&](Layout& l) {
         // The body field's offsets are its second buffer; move row 1's end far out.
         const auto* offsets = l.batch()->header_as_RecordBatch()->buffers()->Get(3);
         l.put<std::int32_t>(l.body_at() + static_cast<std::size_t>(offsets->offset()) + 8, 1 << 30);
       },
       "text offset"},
      {"negative text offset",
       [&](Layout& l) {
         const auto* offsets = l.batch()->header_as_RecordBatch()->buffers()->Get(3);
         // Row 0 is null, so row 1 starts at offset 0 and an end of -4 lies below its start.
         l.put<std::int32_t>(l.body_at() + static_cast<std::size_t>(offsets->offset()) + 8, -4);
       },
       "text offsets not ascending"},
      {"non-zero padding",
       [&](Layout& l) {
         const auto* rb = l.batch()->header_as_RecordBatch();
         const auto* validity = rb->buffers()->Get(0);  // 2 bytes, padded to 8
         l.bytes[l.body_at() + static_cast<std::size_t>(validity->offset()) + 7] = 1;
       },
       "non-zero padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage is done in place, so each case starts from a newly written file.
    Layout l = sample_layout();
    c.damage(l);
    auto read = read_arrow_file(l.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("arrow: ", 0), 0u) << read.error();
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace lumo::grafana

/*
 * Writes frames with write_arrow_file and write_arrow_file_to and checks the outcome, mostly by
 * reading the bytes back with read_arrow_file and comparing them with the source frame. The layout
 * test also looks at the raw bytes at both ends of the file. The remaining tests cover an output
 * string used again and frames that must be refused, where the output has to end up empty.
 */
#include "grafana/arrow/writer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "arrow_test_frames.h"
#include "grafana/arrow/reader.h"

namespace lumo::grafana {
namespace {

TEST(ArrowWriter, RoundTripsEveryTypeWithNullsLabelsAndMeta) {
  const Frame frame = testing::sample_frame();
  auto bytes = write_arrow_file(frame);
  ASSERT_TRUE(bytes) << bytes.error();
  auto read = read_arrow_file(*bytes);
  ASSERT_TRUE(read) << read.error();

  EXPECT_EQ(read->batches, 1u);
  EXPECT_EQ(read->rows, 13u);
  EXPECT_EQ(read->metadata.at("name"), "Sample \"frame\"");
  EXPECT_EQ(read->metadata.at("refId"), "A");
  EXPECT_EQ(read->metadata.at("meta"), frame_meta_json(*frame.meta));
  // Exactly name, refId and meta; an extra key would go unnoticed by the lookups above.
  EXPECT_EQ(read->metadata.size(), 3u);

  // ASSERT, because the loop indexes read->fields by the frame's field count.
  ASSERT_EQ(read->fields.size(), frame.fields.size());
  // Both tables run parallel to the order in which sample_frame adds its fields; a field added
  // there needs an entry in each.
  const char* types[] = {"timestamp[ns]", "utf8", "int32", "uint64", "float64", "utf8"};
  const char* tstypes[] = {"time", "string", "number", "number", "number", "string"};
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    const auto& rf = read->fields[i];
    const Field& f = frame.fields[i];
    SCOPED_TRACE(f.name());
    EXPECT_EQ(rf.name, f.name());
    EXPECT_EQ(rf.type, types[i]);
    EXPECT_EQ(rf.nullable, f.nullable());
    EXPECT_EQ(rf.metadata.at("tstype"), tstypes[i]);
    EXPECT_EQ(rf.null_count, static_cast<std::int64_t>(f.null_count()));
    for (std::size_t r = 0; r < f.size(); ++r) {
      EXPECT_EQ(rf.valid[r], !f.is_null(r)) << r;
      // Null slots hold filler, checked separately below the loop.
      if (f.is_null(r)) continue;
      switch (f.type()) {
        case FieldType::text:
          EXPECT_EQ(rf.text[r], f.text_at(r));
          break;
        case FieldType::int32:
          EXPECT_EQ(rf.ints[r], f.int32_values()[r]);
          break;
        case FieldType::time:
          EXPECT_EQ(rf.ints[r], f.time_values()[r]);
          break;
        case FieldType::uint64:
          EXPECT_EQ(rf.uints[r], f.uint64_values()[r]);
          break;
        case FieldType::float64:
          // Compared as bits, since == treats -0.0 and 0.0 as equal and would miss a lost sign in
          // row 4.
          EXPECT_EQ(std::memcmp(&rf.floats[r], &f.float64_values()[r], 8), 0) << r;
          break;
      }
    }
  }
  // Nulls are written as zero values and empty slices.
  EXPECT_EQ(read->fields[0].ints[1], 0);
  EXPECT_EQ(read->fields[1].text[0], "");
  // Labels and config only where set; labels sorted by bytes, escaped as JSON.
  EXPECT_EQ(read->fields[4].metadata.at("labels"), "{\"b\\\"q\":\"\xc3\xa9\\n\",\"service\":\"api\"}");
  EXPECT_EQ(read->fields[4].metadata.at("config"), R"({"displayName":"Value","unit":"ms"})");
  EXPECT_EQ(read->fields[0].metadata.count("labels"), 0u);
  EXPECT_EQ(read->fields[0].metadata.count("config"), 0u);
}

TEST(ArrowWriter, ZeroRowFrameHasSchemaAndFooterOnly) {
  const Frame frame = testing::empty_frame();
  // The frame has no ref_id of its own; the "B" passed here is what must appear as refId.
  auto bytes = write_arrow_file(frame, "B");
  ASSERT_TRUE(bytes) << bytes.error();
  auto read = read_arrow_file(*bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->batches, 0u);
  EXPECT_EQ(read->rows, 0u);
  EXPECT_EQ(read->metadata.at("name"), "Log volume");
  EXPECT_EQ(read->metadata.at("refId"), "B");
  EXPECT_EQ(read->metadata.count("meta"), 0u);
  ASSERT_EQ(read->fields.size(), 2u);
  EXPECT_EQ(read->fields[1].metadata.at("labels"), R"({"level":"info"})");
  EXPECT_FALSE(read->fields[0].nullable);
}

// Name and refId must be present as empty strings, not absent: at() would throw on a missing key.
TEST(ArrowWriter, FrameWithoutNameOrFields) {
  Frame frame;
  auto bytes = write_arrow_file(frame);
  ASSERT_TRUE(bytes) << bytes.error();
  auto read = read_arrow_file(*bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->metadata.at("name"), "");
  EXPECT_EQ(read->metadata.at("refId"), "");
  EXPECT_TRUE(read->fields.empty());
}

TEST(ArrowWriter, LayoutOfTheFile) {
  const Frame frame = testing::sample_frame();
  auto bytes = write_arrow_file(frame);
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string& b = *bytes;
  // The explicit length keeps the two padding NULs, at which a plain C string would end.
  ASSERT_EQ(b.substr(0, 8), std::string("ARROW1\0\0", 8));
  ASSERT_EQ(b.substr(b.size() - 6), "ARROW1");
  std::int32_t footer_len = 0;
  // The file ends with the footer, its 4-byte length and the 6-byte magic, so the length sits 10
  // bytes before the end.
  std::memcpy(&footer_len, b.data() + b.size() - 10, 4);
  auto read = read_arrow_file(b);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->footer_offset + static_cast<std::size_t>(footer_len) + 10, b.size());
  EXPECT_EQ(read->footer_offset % 8, 0u);  // the EOS marker ends on an 8-byte boundary
}

// Writes a large frame, then a small one, then the large one again into one string, so bytes left
// from an earlier write would show as a difference.
TEST(ArrowWriter, ReusedOutputGivesTheSameBytes) {
  const Frame a = testing::sample_frame();
  const Frame b = testing::empty_frame();
  std::string out;
  ASSERT_TRUE(write_arrow_file_to(out, a, "A"));
  ASSERT_TRUE(write_arrow_file_to(out, b, "Z"));
  EXPECT_EQ(out, *write_arrow_file(b, "Z"));
  ASSERT_TRUE(write_arrow_file_to(out, a, "A"));
  // Without a second argument the frame's own ref_id, "A", is used, so the two calls agree.
  EXPECT_EQ(out, *write_arrow_file(a));
}

TEST(ArrowWriter, RefusesFramesThatCannotBeWritten) {
  Frame unequal("u");
  unequal.add_field(Field::int32("a")).append_int32(1);
  unequal.add_field(Field::int32("b"));
  Frame misused("m");
  // The null is not stored as a row but remembered as misuse, so the field itself makes the write
  // fail.
  misused.add_field(Field::time("Time")).append_null();  // not declared nullable
  for (const Frame* f : {&unequal, &misused}) {
    // Starts non-empty so that the check below can tell a cleared output from an untouched one.
    std::string out = "old";
    auto r = write_arrow_file_to(out, *f, "A");
    EXPECT_FALSE(r);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(write_arrow_file(*f));
  }
  EXPECT_EQ(write_arrow_file(unequal).error(), "field \"b\" has 0 rows where the frame has 1");
}

}  // namespace
}  // namespace lumo::grafana

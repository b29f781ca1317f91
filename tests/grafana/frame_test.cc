/*
 * Tests the in-memory frame without writing any file: the JSON made from FrameMeta, the buffers a
 * Field builds while values are appended, and the checks that report misuse. Append calls return
 * no error here; a wrong type or undeclared null is kept by the field and surfaces when check() is
 * called. Frame's check() adds the rule that its fields have equal lengths.
 */
#include "grafana/frame.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lumo::grafana {
namespace {

TEST(FrameMetaJson, MembersSortedEmptyOnesLeftOut) {
  struct Case {
    FrameMeta meta;
    const char* json;
  };
  FrameMeta logs;
  logs.preferred_visualisation = "logs";
  logs.custom = json::Value::object({{"nextPageToken", json::Array{0, 255}},
                                     {"hasMore", true},
                                     {"completeTrace", false},
                                     {"lumoJsonFields", json::Array{"labels"}},
                                     {"lumoSignal", "logs"}});
  logs.notices.push_back({NoticeSeverity::warning,
                          "More results are available. Use nextPageToken with the same query to "
                          "request the next page.",
                          "", 0});
  FrameMeta all;
  all.type = "timeseries-multi";
  all.preferred_visualisation = "graph";
  all.executed_query_string = "q \"x\"";
  // Custom data need not be an object; a bare number is written as it is.
  all.custom = json::Value(std::int64_t{-1});
  all.notices.push_back({NoticeSeverity::info, "i", "", 0});
  // Link and inspect are set here, while the notice above leaves them empty and 0 and so loses
  // both members.
  all.notices.push_back({NoticeSeverity::error, "e", "http://l", 2});
  FrameMeta null_custom;
  // Holds a JSON null, which counts as empty: the expected text equals that of a default
  // FrameMeta.
  null_custom.custom = json::Value();
  const Case cases[] = {
      {FrameMeta{}, R"({"typeVersion":[0,0]})"},
      {null_custom, R"({"typeVersion":[0,0]})"},
      {logs,
       R"({"custom":{"completeTrace":false,"hasMore":true,"lumoJsonFields":["labels"],)"
       R"("lumoSignal":"logs","nextPageToken":[0,255]},"notices":[{"severity":"warning",)"
       R"("text":"More results are available. Use nextPageToken with the same query to request )"
       R"(the next page."}],"preferredVisualisationType":"logs","typeVersion":[0,0]})"},
      {all,
       R"({"custom":-1,"executedQueryString":"q \"x\"","notices":[{"severity":"info","text":"i"},)"
       R"({"inspect":2,"link":"http://l","severity":"error","text":"e"}],)"
       R"("preferredVisualisationType":"graph","type":"timeseries-multi","typeVersion":[0,0]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_meta_json(c.meta), c.json);
}

TEST(Field, ValidityOnlyOnceANullArrives) {
  Field t = Field::text("t", Nullable::yes);
  for (int i = 0; i < 9; ++i) t.append_text("ab");
  // Nine valid rows need no bitmap. The first null creates it and must mark the earlier rows
  // valid, hence 0xFF for rows 0 to 7 below.
  EXPECT_TRUE(t.validity().empty());
  t.append_null();
  t.append_text("");
  t.append_text("c");
  ASSERT_EQ(t.size(), 12u);
  EXPECT_EQ(t.null_count(), 1u);
  ASSERT_EQ(t.validity().size(), 2u);
  EXPECT_EQ(t.validity()[0], 0xFF);
  EXPECT_EQ(t.validity()[1], 0b1101);  // rows 8, 10, 11 valid; 9 null
  EXPECT_TRUE(t.is_null(9));
  EXPECT_FALSE(t.is_null(10));
  // A null repeats the previous offset: an empty slice.
  EXPECT_EQ(t.text_offsets()[9], 18);
  // Row r spans offsets r to r + 1. Nine times "ab" gives 18, the null and the empty string add
  // nothing, and "c" brings the last offset to 19.
  EXPECT_EQ(t.text_offsets()[10], 18);
  EXPECT_EQ(t.text_offsets().back(), 19);
  EXPECT_EQ(t.text_at(11), "c");
  EXPECT_TRUE(t.check());

  Field ts = Field::time("ts", Nullable::yes);
  ts.append_null();
  ts.append_time(-5);
  // The null still takes a slot, filled with 0, so values stay aligned with row numbers.
  EXPECT_EQ(ts.time_values(), (std::vector<std::int64_t>{0, -5}));
  EXPECT_EQ(ts.validity(), (std::vector<std::uint8_t>{0b10}));
}

TEST(Field, MisuseIsReportedNotWritten) {
  Field f = Field::float64("v");
  f.append_float64(1);
  f.append_text("oops");
  auto r = f.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "field \"v\" (float64) was given a value of another type or an undeclared null");
  // The refused text added no row; the 1 stored before it remains.
  EXPECT_EQ(f.size(), 1u);

  Field g = Field::time("Time");  // not nullable
  g.append_null();
  EXPECT_FALSE(g.check());
  EXPECT_EQ(g.size(), 0u);
}

TEST(Frame, FieldsMustBeEquallyLong) {
  Frame f("x");
  auto& a = f.add_field(Field::int32("a"));
  auto& b = f.add_field(Field::int32("b"));  // `a` stays valid
  a.append_int32(1);
  a.append_int32(2);
  b.append_int32(3);
  auto r = f.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "field \"b\" has 1 rows where the frame has 2");
  // Lengths are compared anew on each check, so evening them out clears the error.
  b.append_int32(4);
  EXPECT_TRUE(f.check());
  EXPECT_EQ(f.rows(), 2u);
}

}  // namespace
}  // namespace lumo::grafana

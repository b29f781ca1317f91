// Reading a metric answer in place from its wire bytes gives exactly what reading protobuf's
// message tree of the same bytes gives: the same series, or the same failure text.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "plugin/metric_query.h"
#include "tests/support/metric_answer.h"
#include "tests/support/series_text.h"
#include "zemtra/aggregation_view.h"
#include "zemtra/decode.h"

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;
using namespace lumo::testing::metrics;
using Answer = zemtra::WireMessage<v1::QueryIndexResponse>;

constexpr std::uint64_t kMs = 1'000'000;

// The third and fourth arguments come to 3.6e12 and 6e10, so the one is sixty times the other.
// Calls differ only in `group_by`, which lets two plans be compared over the same answer.
NativeMetricQuery plan_for(std::vector<std::string> group_by) {
  Query q;
  q.metric = "system.cpu.utilization";
  q.group_by = std::move(group_by);
  auto plan = build_native_metric_query(q, 0, 3'600'000 * kMs, 60'000 * kMs);
  EXPECT_TRUE(plan);
  return std::move(*plan);
}

// Checks `bytes` both ways for both plans; the wire reading, described, for the ungrouped plan.
std::string read_both_ways(const std::string& bytes, const std::string& what) {
  // Both plans are built once, on the first call, and shared by the later ones; the damage test
  // calls this function several times for each byte of its answer.
  static const NativeMetricQuery ungrouped = plan_for({});
  static const NativeMetricQuery grouped = plan_for({"host.name"});
  auto answer = Answer::check(bytes);
  auto tree = zemtra::decode<v1::QueryIndexResponse>(bytes);
  // These checks are EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and
  // so cannot be used in a function that returns a string.
  EXPECT_EQ(answer.has_value(), tree.has_value()) << what;
  // Neither result may be dereferenced past this point unless both hold a value. The failure texts
  // are compared only when both sides failed, since a lone failure is already reported above.
  if (!answer || !tree) {
    if (!answer && !tree) {
      EXPECT_EQ(answer.error(), tree.error()) << what;
    }
    return "undecodable";
  }
  std::string first;
  // The ungrouped plan comes first so that its text is the one kept in `first`; the grouped plan's
  // wire and tree readings are still compared with each other.
  for (const NativeMetricQuery* plan : {&ungrouped, &grouped}) {
    const std::string from_wire = series_text(read_metric_series(*plan, *answer));
    EXPECT_EQ(from_wire, series_text(read_metric_series(*plan, *tree))) << what;
    if (first.empty()) first = from_wire;
  }
  return first;
}

// Covers the protobuf wire types: varint, length-delimited, fixed32, and a group that holds a
// fixed64. Field numbers from 90 up need two-byte tags (90 << 3 is 720), and the group can be
// skipped only by finding its matching end tag.
void add_unknown_fields(google::protobuf::Message& m) {
  auto* unknown = m.GetReflection()->MutableUnknownFields(&m);
  unknown->AddVarint(90, 7);
  unknown->AddLengthDelimited(91, "\x08\x01");
  unknown->AddFixed32(92, 3);
  unknown->AddGroup(93)->AddFixed64(1, 9);
}

// Index 1 holds the series and index 0 the matched count, so a case that deletes result 0 must not
// call this afterwards. The reference points into `r`.
v1::IndexAggregationResult& series_result(v1::QueryIndexResponse& r) {
  return *r.mutable_aggregation_results(1);
}
// `mutable_bucket()` selects the bucket member of the oneof, so calling this after a case has made
// the series a metric would discard that metric.
v1::IndexAggregationEntry& first_entry(v1::QueryIndexResponse& r) {
  return *series_result(r).mutable_bucket()->mutable_entries(0);
}
// Child 0 of a series entry is its time aggregation; this goes one level further down, to the
// first time bucket.
v1::IndexAggregationEntry& first_time_bucket(v1::QueryIndexResponse& r) {
  return *first_entry(r).mutable_children(0)->mutable_bucket()->mutable_entries(0);
}

TEST(ReadMetricWire, AgreesWithTheTreeOnValidAndRefusedAnswers) {
  struct Case {
    const char* what;
    std::function<void(v1::QueryIndexResponse&)> change;
    std::string expect;  // the ungrouped reading's failure text; empty: it reads; "*": any text
  };
  const std::string grouping =
      "Metric grouping omitted observations: a requested dimension is missing or the series "
      "limit was reached";
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, ""},
      {"unknown fields everywhere",
       [](v1::QueryIndexResponse& r) {
         add_unknown_fields(r);
         add_unknown_fields(series_result(r));
         add_unknown_fields(*series_result(r).mutable_bucket());
         add_unknown_fields(first_entry(r));
         add_unknown_fields(first_time_bucket(r));
         add_unknown_fields(*first_time_bucket(r).mutable_children(0)->mutable_metric());
       },
       ""},
      {"hits and completed results are not read",
       [](v1::QueryIndexResponse& r) {
         r.add_hits()->set_object_version(3);
         *first_entry(r).add_completed() = scalar("time", "1");
       },
       ""},
      {"no matched", [](v1::QueryIndexResponse& r) { r.mutable_aggregation_results()->DeleteSubrange(0, 1); },
       "Zemtra omitted aggregate matched"},
      {"matched has no value",
       [](v1::QueryIndexResponse& r) { r.mutable_aggregation_results(0)->mutable_metric()->clear_value_json(); },
       "Zemtra omitted the matching document count"},
      {"series is a metric", [](v1::QueryIndexResponse& r) { series_result(r).mutable_metric(); },
       "Zemtra returned a non-bucket aggregation for series"},
      {"series has a next page",
       [](v1::QueryIndexResponse& r) { series_result(r).mutable_bucket()->set_next_page_token("p"); },
       "Metric series result is incomplete"},
      {"documents do not add up", [](v1::QueryIndexResponse& r) { first_entry(r).set_document_count(1); },
       grouping},
      {"short group key", [](v1::QueryIndexResponse& r) { first_entry(r).mutable_key_json()->RemoveLast(); },
       "Unexpected metric group key shape"},
      {"time is a metric",
       [](v1::QueryIndexResponse& r) { first_entry(r).mutable_children(0)->mutable_metric(); },
       "Zemtra returned a non-bucket aggregation for time"},
      {"bucket key not JSON", [](v1::QueryIndexResponse& r) { first_time_bucket(r).set_key_json(0, "x"); },
       "*"},
      {"duplicate bucket",
       [](v1::QueryIndexResponse& r) {
         // The source reference stays good while the list grows, because protobuf keeps repeated
         // messages behind pointers. The copy carries the same key, which is what makes it a
         // duplicate.
         auto* time = first_entry(r).mutable_children(0)->mutable_bucket();
         *time->add_entries() = time->entries(0);
       },
       "Duplicate native metric time bucket"},
      {"value child is a bucket",
       [](v1::QueryIndexResponse& r) {
         // Selecting the bucket member drops the metric that was there, leaving an empty bucket
         // where a scalar is expected.
         first_time_bucket(r).mutable_children(1)->mutable_bucket();
       },
       "Zemtra returned a non-scalar aggregation for integer"},
      {"contributing count differs",
       [](v1::QueryIndexResponse& r) {
         first_time_bucket(r).mutable_children(1)->mutable_metric()->set_contributing_count(5);
       },
       "Native numeric aggregation encountered non-finite or missing metric values"},
      {"value not numeric",
       [](v1::QueryIndexResponse& r) {
         // The JSON text is a quoted string, "7" with its quotes, so it parses as JSON but is not
         // a number.
         first_time_bucket(r).mutable_children(1)->mutable_metric()->set_value_json("\"7\"");
       },
       "Zemtra metric aggregate is not numeric"},
      {"no host top value",
       [](v1::QueryIndexResponse& r) {
         // The ungrouped reading does not need the top value, so it still succeeds; the grouped
         // plan is held only to wire and tree agreeing.
         first_entry(r).mutable_children(1)->mutable_metric()->clear_top_values();
       },
       ""},
  };
  for (const Case& c : cases) {
    // A fresh answer for each case keeps one change from leaking into the next.
    v1::QueryIndexResponse r = large_ungrouped_answer(4, 3, 0);
    c.change(r);
    const std::string read = read_both_ways(r.SerializeAsString(), c.what);
    // `rfind` from position 0 can match only at the start, so this is a prefix test.
    const bool failed = read.rfind("error: ", 0) == 0;
    if (c.expect.empty() || c.expect == "*") {
      // An empty `expect` requires `failed` to be false, and "*" requires it to be true without
      // fixing the text.
      EXPECT_EQ(failed, !c.expect.empty()) << c.what << ": " << read;
    } else {
      EXPECT_EQ(read, "error: " + c.expect) << c.what;
    }
  }
}

// Base-128 encoding, lowest seven bits first, with the high bit set on all but the last byte: 300
// becomes AC 02. The loop tests at the end so that zero still yields one byte.
std::string varint(std::uint64_t v) {
  std::string s;
  do {
    auto b = static_cast<char>(v & 0x7F);
    v >>= 7;
    if (v != 0) b = static_cast<char>(b | 0x80);
    s.push_back(b);
  } while (v != 0);
  return s;
}

// Wire type 2 is length-delimited, used for strings and nested messages alike. `field(1, "1")`
// gives 0A 01 31, and field 7 has the tag 3A.
std::string field(int number, const std::string& payload) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(payload.size()) + payload;
}

// Encodings that protobuf reads by merging or replacing: a sender may split a message field in
// two, or send one oneof member and then another.
TEST(ReadMetricWire, RepeatedMessageFieldsReadAsProtobufMergesThem) {
  v1::QueryIndexResponse r = large_ungrouped_answer(4, 3, 0);
  const std::string matched = r.aggregation_results(0).SerializeAsString();
  const v1::IndexAggregationResult& series = r.aggregation_results(1);
  // Entries 0 and 1 go to `head`, the rest to `tail`, each already framed as field 1 of a bucket;
  // joined, they form the full bucket payload.
  std::string head, tail;
  for (int i = 0; i < series.bucket().entries_size(); ++i) {
    (i < 2 ? head : tail) += field(1, series.bucket().entries(i).SerializeAsString());
  }
  const std::string name = field(1, "series");
  const std::string whole = read_both_ways(r.SerializeAsString(), "whole");
  // Stops here on a failed baseline, as the comparisons below would otherwise only show that two
  // readings fail alike.
  ASSERT_EQ(whole.find("error"), std::string::npos) << whole;

  // The series bucket in two halves, merged: the same four series.
  const std::string split = field(7, matched) + field(7, name + field(2, head) + field(2, tail));
  // Field 2 occurs twice in one result, so the bytes do not count as plain, yet the reading must
  // still merge both halves.
  EXPECT_FALSE(zemtra::is_plain_answer(split));
  EXPECT_EQ(read_both_ways(split, "split bucket"), whole);

  // Fields in another order than protobuf writes them.
  const std::string reordered = field(7, field(2, head + tail) + name) + field(7, matched);
  // Order alone does not make an answer less plain; here the name follows the bucket and the
  // series precedes the matched count.
  EXPECT_TRUE(zemtra::is_plain_answer(reordered));
  EXPECT_EQ(read_both_ways(reordered, "reordered"), whole);

  // A metric member replaced by the bucket member, and the other way round.
  const std::string metric = field(3, field(1, "1"));
  EXPECT_EQ(read_both_ways(field(7, matched) + field(7, name + metric + field(2, head + tail)),
                           "metric then bucket"),
            whole);
  // The last oneof member sent wins, so the trailing metric discards the whole bucket.
  EXPECT_EQ(read_both_ways(field(7, matched) + field(7, name + field(2, head + tail) + metric),
                           "bucket then metric"),
            "error: Zemtra returned a non-bucket aggregation for series");
}

// Every truncation and every byte overwritten of a small answer: the check gives decode's own
// failure text, and what passes reads the same both ways.
TEST(ReadMetricWire, DamagedAnswersFailAsDecodingDoesOrReadAlike) {
  const std::string good = large_ungrouped_answer(2, 2, 0).SerializeAsString();
  // Starts with no bytes at all and stops one short of the full answer. The returned text is
  // ignored because the checks are inside `read_both_ways`.
  for (std::size_t n = 0; n < good.size(); ++n) {
    read_both_ways(good.substr(0, n), "first " + std::to_string(n) + " bytes");
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    // 00 is a tag with the invalid field number zero, 7F is the largest one-byte varint, and FF
    // has the continuation bit set, so a varint runs on into the next byte.
    for (char b : {'\x00', '\x7f', '\xff'}) {
      // Copied anew each time, so that at most one byte differs from the good answer.
      std::string bad = good;
      bad[i] = b;
      read_both_ways(bad, "byte " + std::to_string(i) + " set");
    }
  }
}

// The inputs are a length of 5 with two bytes left, a group opened inside a result and followed by
// a zero tag, three nested groups never closed, and a varint that never ends. Explicit lengths
// keep the embedded zero byte.
TEST(ReadMetricWire, ViewsStayInsideMalformedBytes) {
  // Not checked first: the views must merely stay inside the bytes.
  for (const std::string& bytes : {std::string("\x3a\x05\x0a\x10", 4), std::string("\x3a\x02\x13\x00", 4),
                                   std::string("\x0b\x0b\x0b", 3), std::string("\xff\xff\xff\xff\xff\xff", 6)}) {
    EXPECT_FALSE(zemtra::is_plain_answer(bytes));
    int n = 0;
    for (const auto& r : zemtra::aggregation_results(bytes)) {
      // Adding up the sizes makes the loop go through the name, the bucket entries and the top
      // values of whatever results the view yields; the total itself does not matter.
      n += static_cast<int>(r.name().size()) + r.bucket().entries_size() + r.metric().top_values_size();
    }
    EXPECT_GE(n, 0);
  }
}

}  // namespace
}  // namespace lumo::plugin

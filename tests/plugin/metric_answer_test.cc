// The reading of hand-made store answers into metric series and frames.
#include "plugin/metric_answer.h"

#include <gtest/gtest.h>

#include "tests/support/metric_answer.h"

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;
using namespace lumo::testing::metrics;

// Nanoseconds in a millisecond. The store's bucket keys are in milliseconds and the points in
// nanoseconds, so the key "60000" becomes 60'000 * kMs.
constexpr std::uint64_t kMs = 1'000'000;

Query metric_query(std::string metric = "system.cpu.utilization") {
  Query q;
  q.metric = std::move(metric);
  return q;
}

// ---------------------------------------------------------------------------------------------
// Reading the answer
// ---------------------------------------------------------------------------------------------

NativeMetricQuery plan_for(std::vector<std::string> group_by = {}) {
  Query q = metric_query();
  q.group_by = std::move(group_by);
  // The figures are an hour and a minute in nanoseconds, so the bucket keys 0 and 60000 used below
  // lie one step apart.
  auto plan = build_native_metric_query(q, 0, 3'600'000 * kMs, 60'000 * kMs);
  EXPECT_TRUE(plan);
  return std::move(*plan);
}

// The parts of a series key as JSON texts, in the order unit, kind, temporality, value type,
// series id. The mutations address them by index: 3 is the value type and 4 the id.
const std::vector<std::string> kIntegerKey = {"\"By\"", "\"gauge\"", "\"unspecified\"",
                                              "\"integer\"", "\"s-1\""};

// One ungrouped integer series of 5 points over two buckets that arrive out of order.
v1::QueryIndexResponse valid_answer() {
  std::vector<v1::IndexAggregationResult> children;
  children.push_back(top("host_name", {"\"web-1\"", "\"web-2\""}));
  children.push_back(top("service_name", {}));
  children.push_back(top("collector_id", {"7"}));
  // The later bucket comes first, so sorting is needed to get the points in time order. Each
  // bucket's contributing count equals its document count, which the reader demands.
  children.push_back(time_result({{"60000", 3, "7", 3}, {"0", 2, "3", 2}}, "integer"));
  std::vector<v1::IndexAggregationEntry> entries;
  // The counts have to agree: the buckets hold 3 + 2 = 5 documents, the series says 5, and the
  // answer below reports 5 matched.
  entries.push_back(series_entry(kIntegerKey, 5, std::move(children)));
  return answer("5", std::move(entries));
}

// Result 0 of the answer is the matched count and result 1 the series list. The reference points
// into `r`, so changes made through it alter the answer itself.
v1::IndexAggregationEntry& first_series(v1::QueryIndexResponse& r) {
  return *r.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries(0);
}
// A missing name is recorded as a test failure and the first child is returned, since a reference
// must refer to something; the test then goes on with the wrong child.
v1::IndexAggregationResult& child(v1::IndexAggregationEntry& e, const std::string& name) {
  for (auto& c : *e.mutable_children()) {
    if (c.name() == name) return c;
  }
  ADD_FAILURE() << "no child " << name;
  return *e.mutable_children(0);
}
// `i` follows the order of arrival, not of time: in valid_answer() bucket 0 is the one at 60000 ms
// and bucket 1 the one at 0 ms.
v1::IndexAggregationEntry& time_bucket(v1::QueryIndexResponse& r, int i) {
  return *child(first_series(r), "time").mutable_bucket()->mutable_entries(i);
}
v1::IndexAggregationResult& value_of(v1::QueryIndexResponse& r, int i) {
  return child(time_bucket(r, i), "integer");
}
void set_value(v1::QueryIndexResponse& r, int i, const std::string& json) {
  value_of(r, i).mutable_metric()->set_value_json(json);
}
// Removes the first child of that name and returns at once, because the deletion shifts the
// indexes behind it. An unknown name changes nothing.
void remove_child(v1::IndexAggregationEntry& e, const std::string& name) {
  auto* c = e.mutable_children();
  for (int i = 0; i < c->size(); ++i) {
    if (c->Get(i).name() == name) {
      c->DeleteSubrange(i, 1);
      return;
    }
  }
}

TEST(ReadMetricSeries, UngroupedSeriesWithResourceLabelsAndSortedPoints) {
  // An ungrouped series gets labels from two places: its key gives the first five, and the top
  // values beside its time buckets give the resource and collector labels.
  auto series = read_metric_series(plan_for(), valid_answer());
  ASSERT_TRUE(series) << series.error();
  ASSERT_EQ(series->size(), 1u);
  const MetricSeries& s = (*series)[0];
  EXPECT_EQ(s.labels, (std::map<std::string, std::string>{
                          {"lumo.metric.unit", "By"},
                          {"lumo.metric.kind", "gauge"},
                          {"lumo.metric.temporality", "unspecified"},
                          {"lumo.value.type", "integer"},
                          {"lumo.series.id", "s-1"},
                          {"resource.host.name", "web-1"},  // the first top value
                          {"lumo.collector.id", "7"},       // a number becomes its digits
                      }));  // no service top value: no resource.service.name label
  EXPECT_EQ(s.points, (std::vector<MetricPoint>{{0, 3.0}, {60'000 * kMs, 7.0}}));
}

TEST(ReadMetricSeries, GroupedSeriesKeepStoreOrderAndKeyRendering) {
  auto plan = plan_for({"host.name"});
  std::vector<v1::IndexAggregationEntry> entries;
  entries.push_back(series_entry({"\"ms\"", "\"gauge\"", "\"unspecified\"", "\"double\"", "\"b\""},
                                 2, {time_result({{"0", 2, "1.25", 2}}, "double")}));
  // The second key shows how values other than strings become labels: numbers, true and null as
  // their JSON text, and an object with its members sorted, so "z" before "a" comes out as "a"
  // before "z". Strings lose their quotes.
  entries.push_back(series_entry({"1", "true", "null", "\"double\"", R"({"z":1,"a":[1,2.5]})"}, 1,
                                 {time_result({{"60000", 1, "-4", 1}}, "double")}));
  // The count is 2 + 1 = 3. These entries have no child but the time buckets, so a grouped plan
  // does not ask for the host, service and collector values that an ungrouped one requires.
  auto series = read_metric_series(plan, answer("3", std::move(entries)));
  ASSERT_TRUE(series) << series.error();
  ASSERT_EQ(series->size(), 2u);
  EXPECT_EQ((*series)[0].labels.at("host.name"), "b");
  EXPECT_EQ((*series)[0].points, (std::vector<MetricPoint>{{0, 1.25}}));
  EXPECT_EQ((*series)[1].labels, (std::map<std::string, std::string>{
                                     {"lumo.metric.unit", "1"},
                                     {"lumo.metric.kind", "true"},
                                     {"lumo.metric.temporality", "null"},
                                     {"lumo.value.type", "double"},
                                     {"host.name", R"({"a":[1,2.5],"z":1})"},
                                 }));
  EXPECT_EQ((*series)[1].points, (std::vector<MetricPoint>{{60'000 * kMs, -4.0}}));
}

// An empty list is an error only if documents matched; with a count of 0 both sides agree and the
// result is a success without series.
TEST(ReadMetricSeries, NothingMatchedGivesNoSeries) {
  auto series = read_metric_series(plan_for(), answer("0", {}));
  ASSERT_TRUE(series) << series.error();
  EXPECT_TRUE(series->empty());
}

TEST(ReadMetricSeries, LaterEqualLabelNameReplacesEarlier) {
  NativeMetricQuery plan = plan_for({"host.name"});
  // The names line up with the key's parts, so the key below has three. The value type now stands
  // at index 1 instead of 3, and the reader has to find it by its label name.
  plan.label_names = {"x", "lumo.value.type", "x"};
  std::vector<v1::IndexAggregationEntry> entries;
  entries.push_back(series_entry({"\"first\"", "\"integer\"", "\"second\""}, 1,
                                 {time_result({{"0", 1, "1", 1}}, "integer")}));
  auto series = read_metric_series(plan, answer("1", std::move(entries)));
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ((*series)[0].labels.at("x"), "second");
}

TEST(ReadMetricSeries, EdgeValues) {
  // The largest bucket time that fits, integers beyond 2^53 and unsigned 64-bit values.
  auto r = valid_answer();
  // In nanoseconds this time is 18446744073709000000, just below the 64-bit maximum of
  // 18446744073709551615. One millisecond more would not fit, which TimeBucketChecks covers.
  time_bucket(r, 0).set_key_json(0, "18446744073709");
  set_value(r, 0, "18446744073709551615");
  // This is -(2^53 + 1), which a double cannot hold, so it rounds to -9007199254740992. In the
  // same way the largest unsigned value set above rounds up to 2^64.
  set_value(r, 1, "-9007199254740993");
  auto series = read_metric_series(plan_for(), r);
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ((*series)[0].points,
            (std::vector<MetricPoint>{{0, -9007199254740992.0},
                                      {18'446'744'073'709'000'000ULL, 18446744073709551616.0}}));
}

// One change that spoils a valid answer, and the error that reading it must then give.
struct Mutation {
  const char* what;
  std::function<void(v1::QueryIndexResponse&)> change;
  std::string message;  // empty: any message other than the fixed ones (a parser message)
};

void run_mutations(const std::vector<Mutation>& cases) {
  for (const auto& c : cases) {
    // Every case starts from a fresh valid answer, so the error can come from its own change
    // alone.
    auto r = valid_answer();
    c.change(r);
    auto series = read_metric_series(plan_for(), r);
    ASSERT_FALSE(series) << c.what;
    if (c.message.empty()) {
      EXPECT_FALSE(series.error().empty()) << c.what;
      // Where the text comes from a parser, its wording is not pinned down. It is merely kept
      // apart from fixed messages such as "Metric time overflow" or "Zemtra omitted aggregate
      // time", which contain these words.
      EXPECT_EQ(series.error().find("Metric"), std::string::npos) << c.what << ": " << series.error();
      EXPECT_EQ(series.error().find("Zemtra"), std::string::npos) << c.what << ": " << series.error();
    } else {
      EXPECT_EQ(series.error(), c.message) << c.what;
    }
  }
}

TEST(ReadMetricSeries, MatchedAndSeriesChecks) {
  const std::string grouping =
      "Metric grouping omitted observations: a requested dimension is missing or the series "
      "limit was reached";
  // Asking a result for its other kind, with mutable_bucket() or mutable_metric(), is enough to
  // change its type, so those rows need no further setup. The count must be a plain unsigned
  // integer: "5.0" and the quoted "5" are refused alike.
  run_mutations({
      {"no matched", [](auto& r) { r.mutable_aggregation_results()->DeleteSubrange(0, 1); },
       "Zemtra omitted aggregate matched"},
      {"matched is a bucket", [](auto& r) { r.mutable_aggregation_results(0)->mutable_bucket(); },
       "Zemtra returned a non-scalar aggregation for matched"},
      {"matched has no value",
       [](auto& r) { r.mutable_aggregation_results(0)->mutable_metric()->clear_value_json(); },
       "Zemtra omitted the matching document count"},
      {"matched negative",
       [](auto& r) { r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("-5"); },
       "Zemtra omitted the matching document count"},
      {"matched fraction",
       [](auto& r) { r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("5.0"); },
       "Zemtra omitted the matching document count"},
      {"matched text",
       [](auto& r) { r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("\"5\""); },
       "Zemtra omitted the matching document count"},
      {"matched beyond 64 bits",
       [](auto& r) {
         // This is 2^64, one more than the largest unsigned 64-bit value.
         r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("18446744073709551616");
       },
       "Zemtra omitted the matching document count"},
      {"matched not JSON",
       [](auto& r) { r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("5x"); }, ""},
      {"the first matched counts",
       [](auto& r) {
         // The copy is taken by value before the first result changes, so the answer holds 6 first
         // and 5 last. The series count adds up to 5: reading the last one would pass, and the
         // expected error shows that the first is used.
         auto extra = r.aggregation_results(0);
         extra.mutable_metric()->set_value_json("5");
         r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("6");
         *r.add_aggregation_results() = extra;
       },
       grouping},
      {"no series", [](auto& r) { r.mutable_aggregation_results()->DeleteSubrange(1, 1); },
       "Zemtra omitted aggregate series"},
      {"series is a metric", [](auto& r) { r.mutable_aggregation_results(1)->mutable_metric(); },
       "Zemtra returned a non-bucket aggregation for series"},
      {"series continues",
       [](auto& r) { r.mutable_aggregation_results(1)->mutable_bucket()->set_next_page_token("p"); },
       "Metric series result is incomplete"},
      {"1001 series",
       [](auto& r) {
         // The original and 1000 copies make 1001 entries. Their document counts no longer match
         // the 5 reported either, so the expected message also fixes the order: the limit comes
         // before the comparison of counts.
         auto* b = r.mutable_aggregation_results(1)->mutable_bucket();
         for (int i = 0; i < 1000; ++i) *b->add_entries() = b->entries(0);
       },
       "Metric query exceeds the series limit"},
      {"empty series but matched",
       [](auto& r) { r.mutable_aggregation_results(1)->mutable_bucket()->clear_entries(); }, grouping},
      {"counts one short of matched",
       [](auto& r) { r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("6"); },
       grouping},
      {"counts overflow",
       [](auto& r) {
         // The sum 5 + (2^64 - 1) would wrap around to 4. It must be reported as an overflow and
         // not as a count that differs from matched.
         auto* b = r.mutable_aggregation_results(1)->mutable_bucket();
         *b->add_entries() = b->entries(0);
         b->mutable_entries(1)->set_document_count(UINT64_MAX);
       },
       "Metric document count overflow"},
  });
}

TEST(ReadMetricSeries, SeriesEntryChecks) {
  // An ungrouped key has exactly five parts, so one fewer and one more are both refused. A value
  // type is compared with its case, which is why "Integer" is turned down though "integer" is
  // accepted.
  run_mutations({
      {"short key", [](auto& r) { first_series(r).mutable_key_json()->RemoveLast(); },
       "Unexpected metric group key shape"},
      {"long key", [](auto& r) { first_series(r).add_key_json("\"x\""); },
       "Unexpected metric group key shape"},
      {"key not JSON", [](auto& r) { first_series(r).set_key_json(4, "\"s-1"); },
       "Invalid metric group key"},
      {"key with bad UTF-8", [](auto& r) { first_series(r).set_key_json(4, "\"\xff\""); },
       "Invalid metric group key"},
      {"value type histogram", [](auto& r) { first_series(r).set_key_json(3, "\"histogram\""); },
       "Native scalar aggregation cannot evaluate metric value type histogram"},
      {"value type in capitals", [](auto& r) { first_series(r).set_key_json(3, "\"Integer\""); },
       "Native scalar aggregation cannot evaluate metric value type Integer"},
      {"no host top values child", [](auto& r) { remove_child(first_series(r), "host_name"); },
       "Zemtra omitted aggregate host_name"},
      {"no collector child", [](auto& r) { remove_child(first_series(r), "collector_id"); },
       "Zemtra omitted aggregate collector_id"},
      {"top value not JSON",
       [](auto& r) {
         // An opening brace alone is incomplete JSON. It shows that top values are parsed and that
         // a broken one fails the whole read instead of leaving out the label.
         child(first_series(r), "host_name").mutable_metric()->mutable_top_values(0)->set_value_json("{");
       },
       ""},
      {"no time child", [](auto& r) { remove_child(first_series(r), "time"); },
       "Zemtra omitted aggregate time"},
      {"time is a metric", [](auto& r) { child(first_series(r), "time").mutable_metric(); },
       "Zemtra returned a non-bucket aggregation for time"},
      {"time continues",
       [](auto& r) { child(first_series(r), "time").mutable_bucket()->set_next_page_token("p"); },
       "Metric time buckets are incomplete"},
  });
}

TEST(ReadMetricSeries, TimeBucketChecks) {
  // Most rows change bucket 1, the one at 0 ms with 2 documents. Setting its key to 60000
  // therefore repeats bucket 0, and a contributing count of 1 falls short of its documents.
  run_mutations({
      {"two keys", [](auto& r) { time_bucket(r, 1).add_key_json("0"); },
       "Unexpected metric time bucket key"},
      {"no key", [](auto& r) { time_bucket(r, 1).clear_key_json(); },
       "Unexpected metric time bucket key"},
      {"key is text", [](auto& r) { time_bucket(r, 1).set_key_json(0, "\"0\""); }, ""},
      {"key negative", [](auto& r) { time_bucket(r, 1).set_key_json(0, "-1"); }, ""},
      {"key fraction", [](auto& r) { time_bucket(r, 1).set_key_json(0, "1.5"); }, ""},
      {"key not JSON", [](auto& r) { time_bucket(r, 1).set_key_json(0, "0x10"); }, ""},
      {"time overflows", [](auto& r) { time_bucket(r, 1).set_key_json(0, "18446744073710"); },
       "Metric time overflow"},
      {"same time in a row", [](auto& r) { time_bucket(r, 1).set_key_json(0, "60000"); },
       "Duplicate native metric time bucket"},
      {"same time out of order",
       [](auto& r) {
         // The repeated time is not next to its twin on arrival, so comparing each bucket with the
         // one received just before it would miss the duplicate.
         auto* time = child(first_series(r), "time").mutable_bucket();
         *time->add_entries() = time->entries(0);  // 60000, 0, 60000
       },
       "Duplicate native metric time bucket"},
      {"fewer contributing than documents",
       [](auto& r) { value_of(r, 1).mutable_metric()->set_contributing_count(1); },
       "Native numeric aggregation encountered non-finite or missing metric values"},
      {"no value child", [](auto& r) { remove_child(time_bucket(r, 1), "integer"); },
       "Zemtra omitted aggregate integer"},
      {"value child is a bucket", [](auto& r) { value_of(r, 1).mutable_bucket(); },
       "Zemtra returned a non-scalar aggregation for integer"},
      {"value absent", [](auto& r) { value_of(r, 1).mutable_metric()->clear_value_json(); },
       "Zemtra omitted a scalar metric aggregate"},
      {"value is text", [](auto& r) { set_value(r, 1, "\"3\""); },
       "Zemtra metric aggregate is not numeric"},
      {"value is null", [](auto& r) { set_value(r, 1, "null"); },
       "Zemtra metric aggregate is not numeric"},
      {"value not JSON", [](auto& r) { set_value(r, 1, "3..0"); }, ""},
      {"value overflows a double", [](auto& r) { set_value(r, 1, "1e400"); }, ""},
      {"checks run in bucket order",
       [](auto& r) {
         // Both buckets are faulty and the first one's error is expected. A reader that checked
         // all the keys before any value would report the duplicate instead.
         value_of(r, 0).mutable_metric()->clear_value_json();  // first bucket: no value
         time_bucket(r, 1).set_key_json(0, "60000");           // second bucket: duplicate
       },
       "Zemtra omitted a scalar metric aggregate"},
  });
}

TEST(ReadMetricSeries, ReadsTheChildOfItsValueType) {
  // An integer series whose double child is malformed is still read from its integer child.
  auto r = valid_answer();
  // The child for the other value type becomes a bucket, a kind that would be refused if it were
  // read. Success shows that an integer series leaves it alone.
  child(time_bucket(r, 0), "double").mutable_bucket();
  EXPECT_TRUE(read_metric_series(plan_for(), r));
  // A double series reads only the double child.
  r = valid_answer();
  // The key now says double while the buckets were built for integers. The error reports missing
  // values, so the reader went to the double child and did not fall back on the integer one.
  first_series(r).set_key_json(3, "\"double\"");
  auto series = read_metric_series(plan_for(), r);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error(), "Native numeric aggregation encountered non-finite or missing metric values");
}

TEST(ReadMetricSeries, SeriesAndPointLimits) {
  // 1000 series of 100 points (100,000 in total) are accepted.
  auto full = large_ungrouped_answer(1000, 100);
  // Both limits are reached exactly here: 1000 series, where 1001 are refused, and 100,000 points,
  // where one more is refused below.
  auto series = read_metric_series(plan_for(), full);
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ(series->size(), 1000u);
  // Series are numbered from zero, so the last of 1000 ends in 999; finding it at the back shows
  // that the store's order is kept.
  EXPECT_EQ(series->back().labels.at("lumo.series.id"), "series-999");
  EXPECT_EQ(series->back().labels.at("resource.host.name"), "host-7");

  // One more point in the last series is refused, counted across series.
  auto* last = full.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries(999);
  // The loop goes through the children to find the time buckets by name, so it does not depend on
  // their position.
  for (auto& c : *last->mutable_children()) {
    if (c.name() != "time") continue;
    auto* extra = c.mutable_bucket()->add_entries();
    *extra = c.bucket().entries(0);
    // The bucket is a copy of the first one, so it needs a time of its own; otherwise it could be
    // refused as a duplicate before the limit matters.
    extra->set_key_json(0, "1");
  }
  // The series count and the matched count both rise by one, to 100001 in total, so the answer
  // stays consistent and the point limit is the one rule it breaks.
  last->set_document_count(last->document_count() + 1);
  full.mutable_aggregation_results(0)->mutable_metric()->set_value_json("100001");
  // The last series has just 101 points, so the limit can be passed only by a total that runs
  // across all series.
  series = read_metric_series(plan_for(), full);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error(), "Metric query exceeds the point limit");
}

// ---------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------

TEST(MetricSeriesFrames, OneFramePerSeriesNamedByTheMetric) {
  // The second series has labels but no points. It must still give a frame, with zero rows, and
  // not be left out.
  std::vector<MetricSeries> series(2);
  series[0].labels = {{"host.name", "web-1"}, {"lumo.value.type", "double"}};
  // The times are 1000 ms and 2000 ms in nanoseconds, which the Time field must return unchanged
  // as 1'000'000'000 and 2'000'000'000.
  series[0].points = {{1'000 * kMs, 0.5}, {2'000 * kMs, 1.5}};
  series[1].labels = {{"host.name", "web-2"}};
  auto frames = metric_series_frames(series, "cpu");
  ASSERT_EQ(frames.size(), 2u);
  const grafana::Frame& f = frames[0];
  EXPECT_EQ(f.name, "cpu");
  EXPECT_FALSE(f.meta.has_value());
  ASSERT_EQ(f.fields.size(), 2u);
  EXPECT_EQ(f.fields[0].name(), "Time");
  EXPECT_EQ(f.fields[0].type(), grafana::FieldType::time);
  EXPECT_FALSE(f.fields[0].nullable());
  EXPECT_TRUE(f.fields[0].labels().empty());
  EXPECT_EQ(f.fields[0].time_values(), (std::vector<std::int64_t>{1'000'000'000, 2'000'000'000}));
  // The metric's name serves both as frame name and as name of the value field. The labels go on
  // the value field alone, which is what tells the series apart, and the Time field has none.
  EXPECT_EQ(f.fields[1].name(), "cpu");
  EXPECT_EQ(f.fields[1].type(), grafana::FieldType::float64);
  EXPECT_FALSE(f.fields[1].nullable());
  EXPECT_FALSE(f.fields[1].config().has_value());
  EXPECT_EQ(f.fields[1].float64_values(), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(f.fields[1].labels(), series[0].labels);
  EXPECT_TRUE(f.check());
  EXPECT_EQ(frames[1].rows(), 0u);
  EXPECT_TRUE(metric_series_frames({}, "cpu").empty());
}

}  // namespace
}  // namespace lumo::plugin

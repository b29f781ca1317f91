// The metric query builder, the dimension map and the reading of hand-made store answers.
#include "plugin/metric_query.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/metric_answer.h"

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;
using namespace lumo::testing::metrics;

// Times and intervals go into the builder in nanoseconds, while the index query holds
// milliseconds, so the tests write a millisecond count times this factor. For example, 60'000 *
// kMs is one minute.
constexpr std::uint64_t kMs = 1'000'000;

// Sets only the metric name and leaves the other fields at their defaults. The builder accepts
// that default operation, so a test has to set just the field it is about.
Query metric_query(std::string metric = "system.cpu.utilization") {
  Query q;
  q.metric = std::move(metric);
  return q;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a parse error
// the failure is recorded with the text, and the caller still gets a message to compare.
v1::IndexQuery parse_text(const std::string& text) {
  v1::IndexQuery q;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &q)) << text;
  return q;
}

// The differencer compares repeated fields as ordered lists by default, so the order of
// predicates, key fields and aggregations is part of what is checked. The output string has to be
// attached before Compare, which fills it. The expected message goes first, so the report reads as
// changes from expected to actual.
void expect_same(const v1::IndexQuery& actual, const v1::IndexQuery& expected) {
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  EXPECT_TRUE(d.Compare(expected, actual)) << diff << "\nactual:\n" << actual.DebugString();
}

// ---------------------------------------------------------------------------------------------
// Dimension map
// ---------------------------------------------------------------------------------------------

TEST(NativeMetricField, EverySpellingMapsToItsField) {
  // Several spellings may lead to one field: host and service names also take a resource. prefix,
  // and the attr_ fields an attributes. prefix. The group key relies on this to notice that two
  // requested names mean the same column.
  const std::pair<const char*, const char*> cases[] = {
      {"host.name", "host_name"},
      {"resource.host.name", "host_name"},
      {"service.name", "service_name"},
      {"resource.service.name", "service_name"},
      {"collector_id", "collector_id"},
      {"lumo.collector.id", "collector_id"},
      {"lumo.metric.unit", "metric_unit"},
      {"lumo.metric.kind", "metric_kind"},
      {"lumo.metric.temporality", "temporality"},
      {"state", "attr_state"},
      {"attributes.state", "attr_state"},
      {"stall", "attr_stall"},
      {"attributes.stall", "attr_stall"},
      {"device", "attr_device"},
      {"attributes.device", "attr_device"},
      {"cpu.mode", "attr_cpu_mode"},
      {"attributes.cpu.mode", "attr_cpu_mode"},
      {"direction", "attr_direction"},
      {"attributes.direction", "attr_direction"},
      {"interface", "attr_interface"},
      {"attributes.interface", "attr_interface"},
      {"mountpoint", "attr_mountpoint"},
      {"attributes.mountpoint", "attr_mountpoint"},
  };
  for (const auto& [name, field] : cases) {
    // ASSERT stops the test before the dereference below, which needs a value.
    auto f = native_metric_field(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(*f, field);
  }
}

TEST(NativeMetricField, RefusalsQuoteTheName) {
  const std::pair<std::string, std::string> cases[] = {
      {"host_name", R"("host_name")"},
      {"service_name", R"("service_name")"},
      {"lumo.value.type", R"("lumo.value.type")"},
      {"Host.name", R"("Host.name")"},
      {"host.name ", R"("host.name ")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string("nul\0x", 5), R"("nul\u{0}x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},     // printable non-ASCII kept
      {"nb\xc2\xa0sp\xe2\x80\x8b", R"("nb\u{a0}sp\u{200b}")"},           // invisible ones escaped
      {"c1\xc2\x85", R"("c1\u{85}")"},
  };
  for (const auto& [name, quoted] : cases) {
    auto f = native_metric_field(name);
    ASSERT_FALSE(f) << name;
    EXPECT_EQ(f.error(), "Attribute " + quoted + " has no native metric index field");
  }
}

// ---------------------------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------------------------

TEST(BuildNativeMetricQuery, UngroupedTreeIsExactlyAsSent) {
  // The labels are given with state first, but the expected tree has host_name before attr_state,
  // because filters follow the sorted label keys. The value a"b is there to show JSON escaping
  // inside values_json.
  Query q = metric_query("system.cpu.utilization");
  q.operation = Operation::max;
  q.labels = {{"state", "a\"b"}, {"host.name", "web-1"}};
  auto plan = build_native_metric_query(q, 1'700'000'000'000 * kMs, 1'700'000'060'000 * kMs,
                                        15'000 * kMs);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->ungrouped);
  // These names run parallel to the terms fields in the tree below: position i of a series key
  // becomes the label at position i. Changing the order of one list without the other would put
  // values under the wrong labels.
  EXPECT_EQ(plan->label_names,
            (std::vector<std::string>{"lumo.metric.unit", "lumo.metric.kind",
                                      "lumo.metric.temporality", "lumo.value.type",
                                      "lumo.series.id"}));
  // The start is inclusive and the end exclusive. The terms size of 1001 is one more than the 1000
  // series the reader accepts, so an answer that is too large shows up as an extra entry instead
  // of being cut off silently. The double and integer values are aggregated side by side, and the
  // reader later picks one by the value type in the key.
  expect_same(plan->index_query, parse_text(R"pb(
    search {
      filter { all {
        predicates { comparison { field: "metric_name" operator: COMPARISON_OPERATOR_EQUAL
                                  values_json: "\"system.cpu.utilization\"" } }
        predicates { comparison { field: "recorded" operator: COMPARISON_OPERATOR_EQUAL
                                  values_json: "true" } }
        predicates { comparison { field: "timestamp_ms" operator: COMPARISON_OPERATOR_GREATER_OR_EQUAL
                                  values_json: "1700000000000" } }
        predicates { comparison { field: "timestamp_ms" operator: COMPARISON_OPERATOR_LESS
                                  values_json: "1700000060000" } }
        predicates { comparison { field: "host_name" operator: COMPARISON_OPERATOR_EQUAL
                                  values_json: "\"web-1\"" } }
        predicates { comparison { field: "attr_state" operator: COMPARISON_OPERATOR_EQUAL
                                  values_json: "\"a\\\"b\"" } }
      } }
      aggregations { name: "matched" metric { function: METRIC_FUNCTION_COUNT } }
      aggregations {
        name: "series"
        bucket {
          terms { fields: "metric_unit" fields: "metric_kind" fields: "temporality"
                  fields: "value_type" fields: "series_id" size: 1001 }
          aggregations {
            name: "time"
            bucket {
              histogram { field: "timestamp_ms" interval: "15000" offset: "0" }
              aggregations { name: "double" metric { function: METRIC_FUNCTION_MAX field: "value_double" } }
              aggregations { name: "integer" metric { function: METRIC_FUNCTION_MAX field: "value_integer" } }
            }
          }
          aggregations { name: "host_name"
                         metric { function: METRIC_FUNCTION_TOP_VALUES field: "host_name" parameter: 1 } }
          aggregations { name: "service_name"
                         metric { function: METRIC_FUNCTION_TOP_VALUES field: "service_name" parameter: 1 } }
          aggregations { name: "collector_id"
                         metric { function: METRIC_FUNCTION_TOP_VALUES field: "collector_id" parameter: 1 } }
        }
      }
    })pb"));
}

TEST(BuildNativeMetricQuery, GroupKeySkipsFieldsAlreadyPresent) {
  Query q = metric_query();
  // Six names leave three new key fields. host.name adds host_name, and resource.host.name maps to
  // the same field and is dropped. lumo.metric.kind is already among the four fixed fields.
  // cpu.mode adds attr_cpu_mode, its attributes. twin is dropped, and service.name adds the last.
  // The spelling seen first becomes the label.
  q.group_by = {"host.name", "resource.host.name", "lumo.metric.kind", "cpu.mode",
                "attributes.cpu.mode", "service.name"};
  auto plan = build_native_metric_query(q, 0, 60'000 * kMs, 1000 * kMs);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->ungrouped);
  // With a grouping the series id is gone from the key, since it would split the groups into
  // single series again.
  EXPECT_EQ(plan->label_names,
            (std::vector<std::string>{"lumo.metric.unit", "lumo.metric.kind",
                                      "lumo.metric.temporality", "lumo.value.type", "host.name",
                                      "cpu.mode", "service.name"}));
  // The top-level order is fixed: index 0 is the matched count and index 1 the series. The name
  // check guards the positional access that follows.
  const auto& series = plan->index_query.search().aggregations(1);
  ASSERT_EQ(series.name(), "series");
  const auto& fields = series.bucket().terms().fields();
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.end()),
            (std::vector<std::string>{"metric_unit", "metric_kind", "temporality", "value_type",
                                      "host_name", "attr_cpu_mode", "service_name"}));
  // Grouped series carry no resource top values: only the time histogram below them.
  ASSERT_EQ(series.bucket().aggregations_size(), 1);
  EXPECT_EQ(series.bucket().aggregations(0).name(), "time");
}

TEST(BuildNativeMetricQuery, FunctionCodes) {
  const std::pair<Operation, v1::MetricFunction> cases[] = {
      {Operation::mean, v1::METRIC_FUNCTION_MEAN},
      {Operation::sum, v1::METRIC_FUNCTION_SUM},
      {Operation::min, v1::METRIC_FUNCTION_MIN},
      {Operation::max, v1::METRIC_FUNCTION_MAX},
  };
  // The same function must appear on both value children, index 0 for doubles and index 1 for
  // integers, because the value type of a series is not known until the answer is read.
  for (const auto& [op, code] : cases) {
    Query q = metric_query();
    q.operation = op;
    q.quantile = 0.5;  // not used by any native function
    auto plan = build_native_metric_query(q, 0, 1000 * kMs, 1000 * kMs);
    ASSERT_TRUE(plan) << plan.error();
    // The time histogram is the first child of the series bucket with or without grouping. The
    // resource top values of an ungrouped query come after it, so index 0 works here.
    const auto& time = plan->index_query.search().aggregations(1).bucket().aggregations(0);
    EXPECT_EQ(time.bucket().aggregations(0).metric().function(), code);
    EXPECT_EQ(time.bucket().aggregations(1).metric().function(), code);
  }
}

// Holds the time bounds as numbers but the interval as the text in the query, so a comparison also
// catches a change in how the interval is written.
struct Window {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  std::string interval;
};

// Reads the predicates by position: 0 is the metric name, 1 the recorded flag, 2 the lower time
// bound and 3 the upper one. A new predicate placed ahead of these would make the function read
// the wrong values.
Window window_of(const NativeMetricQuery& plan) {
  const auto& all = plan.index_query.search().filter().all();
  const auto& time = plan.index_query.search().aggregations(1).bucket().aggregations(0);
  return Window{std::stoull(all.predicates(2).comparison().values_json(0)),
                std::stoull(all.predicates(3).comparison().values_json(0)),
                time.bucket().histogram().interval()};
}

TEST(BuildNativeMetricQuery, MillisecondsRoundUp) {
  // The first three numbers are nanosecond input, the rest the expected milliseconds. Start, end
  // and interval each round up on their own: 1,000,001 ns becomes 2 ms, 4,999,999 ns becomes 5 ms
  // and an interval of 1,500,000 ns becomes 2 ms. The row with UINT64_MAX shows that rounding must
  // not wrap: adding 999,999 before the division would overflow 64 bits and give 0 instead of
  // 18,446,744,073,710.
  struct Case {
    std::uint64_t start_ns, end_ns, interval_ns;
    std::uint64_t start_ms, end_ms;
    const char* interval;
  } cases[] = {
      {2 * kMs, 3 * kMs, 1 * kMs, 2, 3, "1"},
      {1, 2, 1 * kMs, 1, 1, "1"},  // zero buckets: accepted, matches nothing
      {kMs + 1, 5 * kMs - 1, 90'000'000, 2, 5, "90"},
      {0, 10 * kMs, 1'500'000, 0, 10, "2"},
      {0, 10 * kMs, 1'000'001, 0, 10, "2"},
      {0, UINT64_MAX, UINT64_MAX, 0, 18'446'744'073'710, "18446744073710"},
  };
  for (const auto& c : cases) {
    auto plan = build_native_metric_query(metric_query(), c.start_ns, c.end_ns, c.interval_ns);
    ASSERT_TRUE(plan) << plan.error() << " " << c.start_ns;
    Window w = window_of(*plan);
    EXPECT_EQ(w.start_ms, c.start_ms);
    EXPECT_EQ(w.end_ms, c.end_ms);
    EXPECT_EQ(w.interval, c.interval);
  }
}

TEST(BuildNativeMetricQuery, BucketLimitEdges) {
  // The bucket count is the range divided by the interval, both in whole milliseconds, rounded up,
  // and 100,000 is still allowed. For 200,001 ms at 2 ms that is 100,000.5, hence 100,001 buckets
  // and a refusal.
  const std::string refused = "Metric range exceeds the point limit; increase the interval";
  // 100,000 one-millisecond buckets are accepted, one more is not.
  EXPECT_TRUE(build_native_metric_query(metric_query(), 0, 100'000 * kMs, kMs));
  auto over = build_native_metric_query(metric_query(), 0, 100'001 * kMs, kMs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), refused);
  // The partial last bucket counts: 100,000 intervals of 2 ms plus 1 ms.
  EXPECT_TRUE(build_native_metric_query(metric_query(), 0, 200'000 * kMs, 2 * kMs));
  over = build_native_metric_query(metric_query(), 0, 200'001 * kMs, 2 * kMs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), refused);
  // Counted after rounding: the end rounds up to 100,001 ms.
  over = build_native_metric_query(metric_query(), 0, 100'000 * kMs + 1, kMs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), refused);
}

TEST(BuildNativeMetricQuery, FirstFailingCheckDecides) {
  // Starts from a valid query and applies one change, returning a fresh copy, so the cases do not
  // influence each other.
  auto with = [](std::function<void(Query&)> f) {
    Query q = metric_query();
    f(q);
    return q;
  };
  // Numbering from 100 keeps all keys at three digits, so text order equals number order and k100
  // is the first key to reach the dimension map. The two maps sit on either side of the limit of
  // 32 filters.
  std::map<std::string, std::string> labels32, labels33;
  for (int i = 0; i < 33; ++i) {
    if (i < 32) labels32["k" + std::to_string(100 + i)] = "v";
    labels33["k" + std::to_string(100 + i)] = "v";
  }
  // The limit of 16 counts the requested names, not the distinct fields. Seventeen copies of
  // host.name are refused although they would add just one field to the key.
  const std::vector<std::string> dims16(16, "host.name"), dims17(17, "host.name");
  // Many cases break more than one rule, and the message tells which check ran first. The order is
  // metric name, time range, interval, number of dimensions, operation, bucket limit, filter keys
  // and then group-by names. The range is tested on the raw nanoseconds: 5 ms to 5 ms is refused
  // here, while 1 ns to 2 ns passes elsewhere even though both ends round to 1 ms. Moving a check
  // changes which message a user sees.
  struct Case {
    const char* what;
    Query q;
    std::uint64_t start_ns, end_ns, interval_ns;
    std::string message;
  } cases[] = {
      {"empty metric first", with([](Query& q) { q.metric.clear(); q.operation = Operation::rate; }),
       5, 5, 0, "A metric name is required"},
      {"empty range", metric_query(), 5 * kMs, 5 * kMs, 0, "Metric time range must be nonempty"},
      {"reversed range", metric_query(), 6 * kMs, 5 * kMs, kMs, "Metric time range must be nonempty"},
      {"interval", with([](Query& q) { q.operation = Operation::rate; }), 0, kMs, kMs - 1,
       "Metric interval must be at least one millisecond"},
      {"33 filters before the operation",
       with([&](Query& q) { q.labels = labels33; q.operation = Operation::rate; }), 0, kMs, kMs,
       "Too many metric dimensions"},
      {"17 dimensions before the operation",
       with([&](Query& q) { q.group_by = dims17; q.operation = Operation::rate; }), 0, kMs, kMs,
       "Too many metric dimensions"},
      {"32 filters pass the count, then fail the map", with([&](Query& q) { q.labels = labels32; }),
       0, kMs, kMs, "Attribute \"k100\" has no native metric index field"},
      {"latest", with([](Query& q) { q.operation = Operation::latest; }), 0, kMs, kMs,
       "Native latest-by-timestamp metric aggregation is not available"},
      {"rate", with([](Query& q) { q.operation = Operation::rate; }), 0, kMs, kMs,
       "Native reset-aware counter rate aggregation is not available"},
      {"quantile", with([](Query& q) { q.operation = Operation::histogram_quantile; }), 0, kMs, kMs,
       "Native histogram quantile aggregation is not available"},
      {"count", with([](Query& q) { q.operation = Operation::count; }), 0, kMs, kMs,
       "Count is available for log-volume queries"},
      {"operation before the bucket limit", with([](Query& q) { q.operation = Operation::count; }),
       0, 200'000 * kMs, kMs, "Count is available for log-volume queries"},
      {"bucket limit before the map", with([](Query& q) { q.labels = {{"host_name", "x"}}; }), 0,
       200'000 * kMs, kMs, "Metric range exceeds the point limit; increase the interval"},
      {"filter key host_name", with([](Query& q) { q.labels = {{"host_name", "x"}}; }), 0, kMs, kMs,
       "Attribute \"host_name\" has no native metric index field"},
      {"filters before group-by",
       with([](Query& q) { q.labels = {{"zz", "x"}}; q.group_by = {"aa"}; }), 0, kMs, kMs,
       "Attribute \"zz\" has no native metric index field"},
      {"group-by dimension", with([](Query& q) { q.labels = {{"collector_id", "c"}}; q.group_by = {"lumo.value.type"}; }),
       0, kMs, kMs, "Attribute \"lumo.value.type\" has no native metric index field"},
  };
  for (const auto& c : cases) {
    auto plan = build_native_metric_query(c.q, c.start_ns, c.end_ns, c.interval_ns);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error(), c.message) << c.what;
  }
  // The largest accepted shapes.
  Query q = metric_query();
  // Sixteen names pass the count, and as repeats of one name they fold into a single group field.
  q.group_by = dims16;
  EXPECT_TRUE(build_native_metric_query(q, 0, kMs, kMs));
}

TEST(BuildNativeMetricQuery, LabelFiltersInKeyOrderWhateverTheJsonOrder) {
  // The sort is on the label key as the user wrote it, not on the index field. By field name
  // attr_cpu_mode would come first, but the key collector_id sorts before cpu.mode.
  auto q = decode_query(
      R"({"metric":"m","labels":{"state":"s","host.name":"h","cpu.mode":"u","collector_id":"c"}})");
  ASSERT_TRUE(q) << q.error();
  auto plan = build_native_metric_query(*q, 0, kMs, kMs);
  ASSERT_TRUE(plan) << plan.error();
  const auto& all = plan->index_query.search().filter().all();
  // Four fixed predicates plus four filters make eight. The check has to stop the test on a
  // mismatch, as the loop below indexes positions 4 to 7.
  ASSERT_EQ(all.predicates_size(), 8);
  std::vector<std::string> fields;
  for (int i = 4; i < 8; ++i) fields.push_back(all.predicates(i).comparison().field());
  // Keys sorted: collector_id, cpu.mode, host.name, state.
  EXPECT_EQ(fields, (std::vector<std::string>{"collector_id", "attr_cpu_mode", "host_name",
                                              "attr_state"}));
}

// ---------------------------------------------------------------------------------------------
// Reading the answer
// ---------------------------------------------------------------------------------------------

NativeMetricQuery plan_for(std::vector<std::string> group_by = {}) {
  // Gives the reading tests a plan for one hour in one-minute buckets, ungrouped unless names are
  // passed. The reader does not hold bucket times to this window: a test below reads a far later
  // time with the same plan.
  Query q = metric_query();
  q.group_by = std::move(group_by);
  auto plan = build_native_metric_query(q, 0, 3'600'000 * kMs, 60'000 * kMs);
  EXPECT_TRUE(plan);
  return std::move(*plan);
}

// Each element is JSON text, so strings carry their own quotes. The order is that of the ungrouped
// label names: unit, kind, temporality, value type, series id. The mutation tests rely on index 3
// being the value type and index 4 the series id.
const std::vector<std::string> kIntegerKey = {"\"By\"", "\"gauge\"", "\"unspecified\"",
                                              "\"integer\"", "\"s-1\""};

// One ungrouped integer series of 5 points over two buckets that arrive out of order.
v1::QueryIndexResponse valid_answer() {
  // The children cover different cases at once: two host values of which the first is used, an
  // empty service list that yields no label, and a collector value that is a number instead of
  // text.
  std::vector<v1::IndexAggregationResult> children;
  children.push_back(top("host_name", {"\"web-1\"", "\"web-2\""}));
  children.push_back(top("service_name", {}));
  children.push_back(top("collector_id", {"7"}));
  // The counts of the two buckets, 3 and 2, add up to the 5 of the series entry, which in turn
  // equals the matched count. Tests that change one of these numbers have to keep the others in
  // step unless the mismatch is what they test.
  children.push_back(time_result({{"60000", 3, "7", 3}, {"0", 2, "3", 2}}, "integer"));
  std::vector<v1::IndexAggregationEntry> entries;
  entries.push_back(series_entry(kIntegerKey, 5, std::move(children)));
  return answer("5", std::move(entries));
}

// Result 0 is the matched count and result 1 the series. The returned reference points into the
// answer, so changes through it take effect in place. The mutable accessors also set the kind of a
// result: calling mutable_bucket on a metric turns it into a bucket, which the wrong-kind cases
// below use on purpose.
v1::IndexAggregationEntry& first_series(v1::QueryIndexResponse& r) {
  return *r.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries(0);
}
// Finds a child by name, so the tests do not depend on the order in which the answer lists its
// children.
v1::IndexAggregationResult& child(v1::IndexAggregationEntry& e, const std::string& name) {
  for (auto& c : *e.mutable_children()) {
    if (c.name() == name) return c;
  }
  // A reference has to be returned, so a wrong name is recorded as a test failure and the first
  // child stands in. The entry must therefore have at least one child.
  ADD_FAILURE() << "no child " << name;
  return *e.mutable_children(0);
}
// The index counts in arrival order, not in time order: in the valid answer bucket 0 is the one at
// 60000 ms and bucket 1 the one at 0 ms.
v1::IndexAggregationEntry& time_bucket(v1::QueryIndexResponse& r, int i) {
  return *child(first_series(r), "time").mutable_bucket()->mutable_entries(i);
}
v1::IndexAggregationResult& value_of(v1::QueryIndexResponse& r, int i) {
  return child(time_bucket(r, i), "integer");
}
// Takes JSON text, so a string value needs inner quotes, and malformed text can be stored as it
// is.
void set_value(v1::QueryIndexResponse& r, int i, const std::string& json) {
  value_of(r, i).mutable_metric()->set_value_json(json);
}
// Removes the first child with this name. If there is none the entry stays unchanged and nothing
// is reported, so a misspelt name shows up only when the reader then succeeds.
void remove_child(v1::IndexAggregationEntry& e, const std::string& name) {
  auto* c = e.mutable_children();
  for (int i = 0; i < c->size(); ++i) {
    if (c->Get(i).name() == name) {
      // The deletion shifts the later children down, so the loop must end here instead of going on
      // with the old index.
      c->DeleteSubrange(i, 1);
      return;
    }
  }
}

TEST(ReadMetricSeries, UngroupedSeriesWithResourceLabelsAndSortedPoints) {
  auto series = read_metric_series(plan_for(), valid_answer());
  ASSERT_TRUE(series) << series.error();
  ASSERT_EQ(series->size(), 1u);
  const MetricSeries& s = (*series)[0];
  // The whole map is compared, so an extra label would fail as well as a missing one. The resource
  // labels come from the top values and not from the key.
  EXPECT_EQ(s.labels, (std::map<std::string, std::string>{
                          {"lumo.metric.unit", "By"},
                          {"lumo.metric.kind", "gauge"},
                          {"lumo.metric.temporality", "unspecified"},
                          {"lumo.value.type", "integer"},
                          {"lumo.series.id", "s-1"},
                          {"resource.host.name", "web-1"},  // the first top value
                          {"lumo.collector.id", "7"},       // a number becomes its digits
                      }));  // no service top value: no resource.service.name label
  // The buckets arrived as 60000 and then 0. The points come out sorted by time, with milliseconds
  // turned into nanoseconds and integer values into doubles.
  EXPECT_EQ(s.points, (std::vector<MetricPoint>{{0, 3.0}, {60'000 * kMs, 7.0}}));
}

TEST(ReadMetricSeries, GroupedSeriesKeepStoreOrderAndKeyRendering) {
  // A grouped plan asks for no resource top values, so these entries carry only the time child and
  // are still complete.
  auto plan = plan_for({"host.name"});
  std::vector<v1::IndexAggregationEntry> entries;
  entries.push_back(series_entry({"\"ms\"", "\"gauge\"", "\"unspecified\"", "\"double\"", "\"b\""},
                                 2, {time_result({{"0", 2, "1.25", 2}}, "double")}));
  // A key element that is not a JSON string is shown as compact JSON: 1, true and null become
  // those words, and the object is written with its members sorted, a before z. The value type
  // stays a proper string because it decides which value child is read.
  entries.push_back(series_entry({"1", "true", "null", "\"double\"", R"({"z":1,"a":[1,2.5]})"}, 1,
                                 {time_result({{"60000", 1, "-4", 1}}, "double")}));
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

TEST(ReadMetricSeries, NothingMatchedGivesNoSeries) {
  // An empty series list is fine only because the matched count is 0 too. With a count above 0 the
  // same list is reported as omitted observations.
  auto series = read_metric_series(plan_for(), answer("0", {}));
  ASSERT_TRUE(series) << series.error();
  EXPECT_TRUE(series->empty());
}

TEST(ReadMetricSeries, LaterEqualLabelNameReplacesEarlier) {
  NativeMetricQuery plan = plan_for({"host.name"});
  // The label list is replaced by hand while the index query keeps its five key fields. The reader
  // takes the expected key length from this list, so three elements are right. The value type now
  // sits at index 1 instead of 3, so it has to be found by its label name.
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
  // This many milliseconds become 18,446,744,073,709,000,000 ns, which still fits in 64 bits; one
  // more millisecond would not. Bucket 0 receives the large time and so ends up as the second
  // point.
  time_bucket(r, 0).set_key_json(0, "18446744073709");
  // Values become doubles, so large integers are rounded rather than refused. This one, 2^64 - 1,
  // becomes 2^64, and -9007199254740993 below becomes -9007199254740992.
  set_value(r, 0, "18446744073709551615");
  set_value(r, 1, "-9007199254740993");
  auto series = read_metric_series(plan_for(), r);
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ((*series)[0].points,
            (std::vector<MetricPoint>{{0, -9007199254740992.0},
                                      {18'446'744'073'709'000'000ULL, 18446744073709551616.0}}));
}

// One way to damage the valid answer and the error it must cause. The change edits the answer in
// place.
struct Mutation {
  const char* what;
  std::function<void(v1::QueryIndexResponse&)> change;
  std::string message;  // empty: any message other than the fixed ones (a parser message)
};

// Each case starts from a new valid answer, so the damage does not add up, and the ungrouped plan
// is used throughout. A case that is read without an error ends this function at once, so the
// later cases of that list do not run.
void run_mutations(const std::vector<Mutation>& cases) {
  for (const auto& c : cases) {
    auto r = valid_answer();
    c.change(r);
    auto series = read_metric_series(plan_for(), r);
    ASSERT_FALSE(series) << c.what;
    // For an empty expected message the exact wording is left open. The error must have some text
    // and contain neither Metric nor Zemtra; the search is case-sensitive.
    if (c.message.empty()) {
      EXPECT_FALSE(series.error().empty()) << c.what;
      EXPECT_EQ(series.error().find("Metric"), std::string::npos) << c.what << ": " << series.error();
      EXPECT_EQ(series.error().find("Zemtra"), std::string::npos) << c.what << ": " << series.error();
    } else {
      EXPECT_EQ(series.error(), c.message) << c.what;
    }
  }
}

TEST(ReadMetricSeries, MatchedAndSeriesChecks) {
  // Several cases share this message. It appears when the document counts of the series do not add
  // up to the matched count, which would mean that some observations are in no series.
  const std::string grouping =
      "Metric grouping omitted observations: a requested dimension is missing or the series "
      "limit was reached";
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
         // This is 2^64, one above the largest unsigned 64-bit number. The matched count must be
         // an unsigned integer, so a fraction such as 5.0 is refused as well, although its value
         // is whole.
         r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("18446744073709551616");
       },
       "Zemtra omitted the matching document count"},
      {"matched not JSON",
       [](auto& r) { r.mutable_aggregation_results(0)->mutable_metric()->set_value_json("5x"); }, ""},
      {"the first matched counts",
       [](auto& r) {
         // The copy is taken before the original changes. Afterwards the first result says 6 and
         // the appended one 5. The series hold 5 documents, so reading the later one would
         // succeed, and the error proves that the first is used.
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
         auto* b = r.mutable_aggregation_results(1)->mutable_bucket();
         // Adding while reading entry 0 works because a repeated message field holds pointers to
         // its elements, so growing it does not move them. The total is 1001 entries. Their counts
         // no longer match the matched count either, so the message also shows that the series
         // limit is checked before that comparison.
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
         auto* b = r.mutable_aggregation_results(1)->mutable_bucket();
         *b->add_entries() = b->entries(0);
         // With the first entry's 5 the sum would wrap around to 4. The overflow has to be caught
         // during the addition, since a wrapped total could happen to equal the matched count.
         b->mutable_entries(1)->set_document_count(UINT64_MAX);
       },
       "Metric document count overflow"},
  });
}

TEST(ReadMetricSeries, SeriesEntryChecks) {
  // Key length, JSON validity, value type, resource children and the time child are each broken in
  // turn. The value type is compared with its case, and the message repeats it as it was sent.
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
         // An empty list of top values is allowed and only leaves the label out, but a value that
         // is present must be valid JSON.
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
  // Most cases damage bucket 1, the second to arrive. A bucket key must be exactly one unsigned
  // integer in milliseconds. 18446744073710 is the first value that no longer fits once it is
  // turned into nanoseconds.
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
         // The repeated time is not next to its twin in arrival order, so comparing a bucket only
         // with the one before it would miss this case.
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
         // Both buckets are damaged, and the error belongs to the first. Key and value of one
         // bucket are therefore checked before the next bucket is looked at; checking all times up
         // front would report the duplicate instead.
         value_of(r, 0).mutable_metric()->clear_value_json();  // first bucket: no value
         time_bucket(r, 1).set_key_json(0, "60000");           // second bucket: duplicate
       },
       "Zemtra omitted a scalar metric aggregate"},
  });
}

TEST(ReadMetricSeries, ReadsTheChildOfItsValueType) {
  // An integer series whose double child is malformed is still read from its integer child.
  auto r = valid_answer();
  // The child is turned into the wrong kind, which would be an error if it were read.
  child(time_bucket(r, 0), "double").mutable_bucket();
  EXPECT_TRUE(read_metric_series(plan_for(), r));
  // A double series reads only the double child.
  r = valid_answer();
  // Only the key changes, while the values remain in the integer child. The reader now goes to the
  // double child, whose contributing count does not cover the documents of the bucket.
  first_series(r).set_key_json(3, "\"double\"");
  auto series = read_metric_series(plan_for(), r);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error(), "Native numeric aggregation encountered non-finite or missing metric values");
}

TEST(ReadMetricSeries, SeriesAndPointLimits) {
  // 1000 series of 100 points (100,000 in total) are accepted.
  auto full = large_ungrouped_answer(1000, 100);
  auto series = read_metric_series(plan_for(), full);
  ASSERT_TRUE(series) << series.error();
  EXPECT_EQ(series->size(), 1000u);
  EXPECT_EQ(series->back().labels.at("lumo.series.id"), "series-999");
  EXPECT_EQ(series->back().labels.at("resource.host.name"), "host-7");

  // One more point in the last series is refused, counted across series.
  auto* last = full.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries(999);
  for (auto& c : *last->mutable_children()) {
    if (c.name() != "time") continue;
    auto* extra = c.mutable_bucket()->add_entries();
    *extra = c.bucket().entries(0);
    // The copied bucket needs a time of its own, since a repeated one could be refused as a
    // duplicate before the point limit is reached.
    extra->set_key_json(0, "1");
  }
  // The series count and the matched count grow together, so the totals still agree and the point
  // limit is left as the reason for the refusal.
  last->set_document_count(last->document_count() + 1);
  full.mutable_aggregation_results(0)->mutable_metric()->set_value_json("100001");
  series = read_metric_series(plan_for(), full);
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error(), "Metric query exceeds the point limit");
}

// ---------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------

TEST(MetricSeriesFrames, OneFramePerSeriesNamedByTheMetric) {
  // The second series keeps its labels but has no points, to show that it still gets a frame, one
  // with no rows.
  std::vector<MetricSeries> series(2);
  series[0].labels = {{"host.name", "web-1"}, {"lumo.value.type", "double"}};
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
  // The unsigned nanosecond times of the points become signed 64-bit values in the frame: 1,000 ms
  // is 1,000,000,000 ns.
  EXPECT_EQ(f.fields[0].time_values(), (std::vector<std::int64_t>{1'000'000'000, 2'000'000'000}));
  EXPECT_EQ(f.fields[1].name(), "cpu");
  EXPECT_EQ(f.fields[1].type(), grafana::FieldType::float64);
  EXPECT_FALSE(f.fields[1].nullable());
  EXPECT_FALSE(f.fields[1].config().has_value());
  EXPECT_EQ(f.fields[1].float64_values(), (std::vector<double>{0.5, 1.5}));
  // The labels sit on the value field, while the time field has none. All frames share the metric
  // name, so the labels are what tells the series apart.
  EXPECT_EQ(f.fields[1].labels(), series[0].labels);
  EXPECT_TRUE(f.check());
  EXPECT_EQ(frames[1].rows(), 0u);
  // No series means no frames at all, not one empty frame.
  EXPECT_TRUE(metric_series_frames({}, "cpu").empty());
}

}  // namespace
}  // namespace lumo::plugin

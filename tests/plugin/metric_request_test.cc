// The metric request builder and the dimension map.
#include "plugin/metric_request.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;

// Nanoseconds in one millisecond. The builder takes times in nanoseconds and the request carries
// milliseconds, so inputs written as n * kMs convert without rounding.
constexpr std::uint64_t kMs = 1'000'000;

// Sets the metric name and leaves the other fields at their defaults. Several tests expect success
// with the query untouched, so the default operation has to be one the builder accepts.
Query metric_query(std::string metric = "system.cpu.utilization") {
  Query q;
  q.metric = std::move(metric);
  return q;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros work only in functions returning
// void. After a failed parse the test goes on with whatever message was filled in, so read the
// parse failure before any later diff.
v1::IndexQuery parse_text(const std::string& text) {
  v1::IndexQuery q;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &q)) << text;
  return q;
}

// The differencer compares repeated fields in order by default, so the order of predicates and
// aggregations is part of what is tested. The report string has to be attached before Compare
// runs, since Compare is what fills it. With expected passed first, the diff reads as changes from
// the expected message to the actual one.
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
  // Several names share one field, with or without a "resource." or "attributes." prefix.
  // GroupKeySkipsFieldsAlreadyPresent depends on this, because it expects two spellings of one
  // field to count once.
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
    auto f = native_metric_field(name);
    // ASSERT stops the test before the result is dereferenced, as a refused name has no value to
    // read.
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(*f, field);
  }
}

// Lookup is exact: a different case or a trailing space is refused, and so is an index field's own
// name. "host.name" maps to host_name, yet "host_name" as input is an error.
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
  Query q = metric_query("system.cpu.utilization");
  q.operation = Operation::max;
  // The braces list state first, but the expected tree has host_name before attr_state, since
  // filters follow key order. The quote inside the value checks that values are JSON-encoded and
  // not pasted in.
  q.labels = {{"state", "a\"b"}, {"host.name", "web-1"}};
  // The range is 60,000 ms and the interval 15,000 ms, giving four buckets, far below the bucket
  // limit.
  auto plan = build_native_metric_query(q, 1'700'000'000'000 * kMs, 1'700'000'060'000 * kMs,
                                        15'000 * kMs);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->ungrouped);
  // These names run parallel to the terms fields in the tree below, position by position:
  // lumo.metric.unit labels metric_unit, and lumo.series.id labels series_id. Changing one order
  // without the other would attach values to the wrong labels.
  EXPECT_EQ(plan->label_names,
            (std::vector<std::string>{"lumo.metric.unit", "lumo.metric.kind",
                                      "lumo.metric.temporality", "lumo.value.type",
                                      "lumo.series.id"}));
  // The raw string removes C++ escaping but text format still unescapes once, so "\"a\\\"b\""
  // stands for the JSON text "a\"b". The time window is half open: the start is included and the
  // end is not. The first four predicates are fixed and label filters follow, an order that
  // window_of and the key order test read by index. The requested function appears twice, once for
  // each of the two value fields. Host, service and collector are fetched as top values because an
  // ungrouped key does not contain them.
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
  // Six names add three fields. resource.host.name repeats host_name, attributes.cpu.mode repeats
  // attr_cpu_mode, and lumo.metric.kind is already among the four fixed fields. Duplicates are
  // found by field, not by spelling.
  q.group_by = {"host.name", "resource.host.name", "lumo.metric.kind", "cpu.mode",
                "attributes.cpu.mode", "service.name"};
  auto plan = build_native_metric_query(q, 0, 60'000 * kMs, 1000 * kMs);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_FALSE(plan->ungrouped);
  // The first spelling given for a field becomes its label, so host.name is kept and
  // resource.host.name dropped. lumo.series.id is absent here, as a key holding the series id
  // would keep series from merging into groups.
  EXPECT_EQ(plan->label_names,
            (std::vector<std::string>{"lumo.metric.unit", "lumo.metric.kind",
                                      "lumo.metric.temporality", "lumo.value.type", "host.name",
                                      "cpu.mode", "service.name"}));
  // Index 1 is the series aggregation because the matched count comes before it. The name is
  // asserted so that a changed order fails here and not in the field comparison.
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
  for (const auto& [op, code] : cases) {
    Query q = metric_query();
    q.operation = op;
    q.quantile = 0.5;  // not used by any native function
    auto plan = build_native_metric_query(q, 0, 1000 * kMs, 1000 * kMs);
    ASSERT_TRUE(plan) << plan.error();
    // Follows the tree by position: series is aggregation 1, its first child is the time
    // histogram, and that has the double and integer metrics as children 0 and 1. Both must carry
    // the same function code, otherwise points of the two value types would be combined
    // differently.
    const auto& time = plan->index_query.search().aggregations(1).bucket().aggregations(0);
    EXPECT_EQ(time.bucket().aggregations(0).metric().function(), code);
    EXPECT_EQ(time.bucket().aggregations(1).metric().function(), code);
  }
}

// The time window as read back from a built request. The interval stays text because the histogram
// carries it as a string, so the comparison also catches stray formatting.
struct Window {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  std::string interval;
};

// Predicates 2 and 3 are the lower and upper time bounds, after the metric name and the recorded
// flag. Works for a plan with at least those four predicates and a time histogram as the first
// child of series. std::stoull throws on text that does not start with a number, which gtest
// reports as a failure.
Window window_of(const NativeMetricQuery& plan) {
  const auto& all = plan.index_query.search().filter().all();
  const auto& time = plan.index_query.search().aggregations(1).bucket().aggregations(0);
  return Window{std::stoull(all.predicates(2).comparison().values_json(0)),
                std::stoull(all.predicates(3).comparison().values_json(0)),
                time.bucket().histogram().interval()};
}

TEST(BuildNativeMetricQuery, MillisecondsRoundUp) {
  // Start, end and interval are each rounded up on their own: kMs + 1 ns gives 2 ms, and an
  // interval of 1,500,000 ns gives 2 ms. In the second row 1 ns and 2 ns both become 1 ms, so a
  // range that is nonempty in nanoseconds is empty in milliseconds. The last row guards against
  // overflow: adding 999,999 to UINT64_MAX before dividing would wrap and give 0.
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
  const std::string refused = "Metric range exceeds the point limit; increase the interval";
  // 100,000 one-millisecond buckets are accepted, one more is not.
  EXPECT_TRUE(build_native_metric_query(metric_query(), 0, 100'000 * kMs, kMs));
  // 100,001 ms at 1 ms makes 100,001 buckets, one over the limit.
  auto over = build_native_metric_query(metric_query(), 0, 100'001 * kMs, kMs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), refused);
  // The partial last bucket counts: 100,000 intervals of 2 ms plus 1 ms.
  EXPECT_TRUE(build_native_metric_query(metric_query(), 0, 200'000 * kMs, 2 * kMs));
  // 200,001 / 2 is 100,000.5, which counts as 100,001 buckets. A count that rounded down would let
  // this range through.
  over = build_native_metric_query(metric_query(), 0, 200'001 * kMs, 2 * kMs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), refused);
  // Counted after rounding: the end rounds up to 100,001 ms.
  over = build_native_metric_query(metric_query(), 0, 100'000 * kMs + 1, kMs);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), refused);
}

// Most rows break more than one rule, so the message shows which check ran first. The name comes
// before the range, and the range before the interval. The interval and the dimension counts come
// before the operation, then follow the bucket limit and finally the field lookup, with filters
// ahead of group-by. Moving a check in the builder changes which message a user sees.
TEST(BuildNativeMetricQuery, FirstFailingCheckDecides) {
  // Returns a valid query after one edit, so that a row can be written inside the table's
  // initializer.
  auto with = [](std::function<void(Query&)> f) {
    Query q = metric_query();
    f(q);
    return q;
  };
  // Starting at 100 keeps the keys the same width, so they sort in numeric order. k100 is
  // therefore the first key looked up and the one named in the error of the 32-filter row.
  std::map<std::string, std::string> labels32, labels33;
  for (int i = 0; i < 33; ++i) {
    if (i < 32) labels32["k" + std::to_string(100 + i)] = "v";
    labels33["k" + std::to_string(100 + i)] = "v";
  }
  // Parentheses select the constructor that repeats one value. Seventeen copies of a single name
  // are still refused, which shows that the count is taken before duplicates are removed.
  const std::vector<std::string> dims16(16, "host.name"), dims17(17, "host.name");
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
  // Sixteen dimensions are the most accepted. All of them map to host_name, so the key gains one
  // field.
  q.group_by = dims16;
  EXPECT_TRUE(build_native_metric_query(q, 0, kMs, kMs));
}

TEST(BuildNativeMetricQuery, LabelFiltersInKeyOrderWhateverTheJsonOrder) {
  // The JSON lists the labels unsorted, and decoding has to bring them into key order. A stable
  // order makes equal queries produce equal requests.
  auto q = decode_query(
      R"({"metric":"m","labels":{"state":"s","host.name":"h","cpu.mode":"u","collector_id":"c"}})");
  ASSERT_TRUE(q) << q.error();
  auto plan = build_native_metric_query(*q, 0, kMs, kMs);
  ASSERT_TRUE(plan) << plan.error();
  const auto& all = plan->index_query.search().filter().all();
  ASSERT_EQ(all.predicates_size(), 8);
  std::vector<std::string> fields;
  // Skips the four fixed predicates. The order comes from the label names, not the fields: sorted
  // by field, attr_cpu_mode would come before collector_id.
  for (int i = 4; i < 8; ++i) fields.push_back(all.predicates(i).comparison().field());
  // Keys sorted: collector_id, cpu.mode, host.name, state.
  EXPECT_EQ(fields, (std::vector<std::string>{"collector_id", "attr_cpu_mode", "host_name",
                                              "attr_state"}));
}

}  // namespace
}  // namespace lumo::plugin

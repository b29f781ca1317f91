// QueryIndex and BatchGet evaluated by the running emulator over the fixture records.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/emulator/store_client.h"

namespace lumo::emulator::testing {
namespace {

// Sends requests built with the shared helpers to one emulator process and compares the answers
// with known fixture records. The process starts before the suite's first test and is reached
// through a static pointer, while each test gets its own client. The tests only query and read, so
// they share the process without depending on their order. Many expectations rest on the same few
// records, such as logs a to e, metric series A and B and three traces, so a change to the fixture
// data reaches several tests at once. Comparison operators, sort directions and metric functions
// are passed as plain numbers.
class Evaluation : public ::testing::Test {
 protected:
  // The unique owner gives up its pointer here because the process must outlive single test
  // objects; TearDownTestSuite becomes responsible for deleting it. A failed start leaves null,
  // which SetUp reports.
  static void SetUpTestSuite() { emulator_ = start_fixture_emulator().release(); }
  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also holds when the start failed.
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // emulator.
    ASSERT_NE(emulator_, nullptr);
    client_ = std::make_unique<StoreClient>(emulator_->address());
  }

  // Log record ids in the answer's order (newest first, ties by record id descending).
  std::vector<std::string> logs_matching(std::optional<zv1::IndexPredicate> filter) {
    // Both sort keys use direction 1, descending. The record id settles equal timestamps, so the
    // expected lists have one possible order.
    auto req = search("lumo_logs_v2");
    add_sort(req, "timestamp_ms", 1);
    add_sort(req, "record_id", 1);
    // Without a filter the field stays unset, which matches the tenant's whole index. Setting an
    // empty predicate instead would be refused with 1004, as the malformed requests show.
    if (filter) *req.mutable_query()->mutable_search()->mutable_filter() = *filter;
    zv1::QueryIndexResponse resp;
    auto s = client_->query(req, &resp);
    // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value.
    // For cases that expect no ids, this line is what tells a refused query from an empty answer.
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::vector<std::string> ids;
    // Keeps what follows the first slash, so "logs/a" becomes "a". Only one page is read, which is
    // enough for the five log records.
    for (const auto& p : hit_paths(resp)) ids.push_back(p.substr(p.find('/') + 1));
    return ids;
  }

  static EmulatorProcess* emulator_;
  std::unique_ptr<StoreClient> client_;
};
EmulatorProcess* Evaluation::emulator_ = nullptr;

using Ids = std::vector<std::string>;

// Each row runs one filter through logs_matching, so the result is checked for membership and
// order together. The rows pin down typed comparison: 9.0 equals the integer 9, but the text "9"
// does not, and text has no order against a number.
TEST_F(Evaluation, PredicatesSelectTheExpectedRecords) {
  struct Case {
    const char* name;
    // An empty optional means no filter at all, not a filter that matches nothing.
    std::optional<zv1::IndexPredicate> filter;
    Ids expected;
  };
  // Operands are JSON texts, so strings carry their own quotes. By the case names, operator 1 is
  // equality with one of the operands, 4 is less than, 6 greater than, 7 at least and 9 full text.
  // A window of 7 and 4 is half open: with 2000 for both bounds no timestamp can be at least 2000
  // and below it, hence the empty list.
  const Case cases[] = {
      // The other tenant's record at 1500 never shows.
      {"no filter", std::nullopt, {"e", "d", "c", "b", "a"}},
      {"time window", all_of({cmp("timestamp_ms", 7, {"2000"}), cmp("timestamp_ms", 4, {"4000"})}), {"d", "c", "b"}},
      {"equal window bounds", all_of({cmp("timestamp_ms", 7, {"2000"}), cmp("timestamp_ms", 4, {"2000"})}), {}},
      {"equals", cmp("service_name", 1, {"\"checkout\""}), {"c", "a"}},
      {"equals one of", cmp("service_name", 1, {"\"checkout\"", "\"frontend\""}), {"d", "c", "a"}},
      {"full text all words, any case", cmp("body_text", 9, {"\"disk FULL\""}), {"c", "a"}},
      {"full text one word", cmp("body_text", 9, {"\"disk\""}), {"e", "c", "a"}},
      {"full text with surrounding blanks", cmp("body_text", 9, {"\"  refused \""}), {"b"}},
      {"greater than", cmp("severity_number", 6, {"13"}), {"e", "b"}},
      {"at least", cmp("severity_number", 7, {"13"}), {"e", "d", "b"}},
      {"integer equals double", cmp("severity_number", 1, {"9.0"}), {"a"}},
      {"number never equals text", cmp("severity_number", 1, {"\"9\""}), {}},
      {"text never orders against number", cmp("record_id", 6, {"1"}), {}},
      {"any", any_of({cmp("severity_number", 7, {"21"}), cmp("host_name", 1, {"\"h2\""})}), {"e", "c", "b"}},
      {"negation", negate(cmp("service_name", 1, {"\"checkout\""})), {"e", "d", "b"}},
      {"negation of a missing field matches", negate(cmp("event_name", 1, {"\"x\""})), {"e", "d", "c", "b", "a"}},
      {"nested", all_of({any_of({cmp("host_name", 1, {"\"h1\""})}), negate(cmp("severity_number", 4, {"10"}))}),
       {"e", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(logs_matching(c.filter), c.expected) << c.name;
}

// Most rows share INVALID_ARGUMENT, so the gRPC status alone would not show which check refused
// the request. The store's own code is compared too: 1003 for an unknown field, 1004 for a bad
// predicate, 1008 for a bad aggregation.
TEST_F(Evaluation, MalformedRequestsFailWithStoreErrors) {
  struct Case {
    const char* name;
    zv1::QueryIndexRequest request;
    grpc::StatusCode status;
    int code;
  };
  // Starts from a request that is valid without the filter, so the predicate is the only thing
  // that can be refused.
  auto with_filter = [](zv1::IndexPredicate p) {
    auto r = search("lumo_logs_v2");
    *r.mutable_query()->mutable_search()->mutable_filter() = std::move(p);
    return r;
  };
  auto not_search = search("lumo_logs_v2");
  not_search.mutable_query()->mutable_opaque_9()->set_text_1("x");
  auto bad_token = search("lumo_logs_v2");
  // This token did not come from an answer of this emulator, so it must be refused with 1005
  // rather than read as a position or ignored.
  bad_token.set_page_token("zpt1.1.0000000000000000");
  auto bad_sort = search("lumo_logs_v2");
  // The indexed field is called severity_number; the direction is valid, which leaves the unknown
  // name as the only reason to refuse.
  add_sort(bad_sort, "severity", 0);
  auto bad_histogram = search("lumo_logs_v2");
  *bad_histogram.mutable_query()->mutable_search()->add_aggregations() = histogram("h", "timestamp_ms", "0");
  // Here the interval is valid and the field is text, the reverse of the request before it. The
  // two together show that interval and field type are checked separately.
  auto text_histogram = search("lumo_logs_v2");
  *text_histogram.mutable_query()->mutable_search()->add_aggregations() = histogram("h", "record_id", "10");
  auto sum_text = search("lumo_logs_v2");
  *sum_text.mutable_query()->mutable_search()->add_aggregations() = metric("s", 2, "body_text");
  // Near misses are deliberate: "host.name" differs from the real field host_name by one
  // character, and the full text row on record_id uses a valid operand on a field that only
  // supports exact matching.
  const Case cases[] = {
      {"unknown index", search("lumo_logs_v1"), grpc::StatusCode::NOT_FOUND, 1002},
      {"tenant not accessible", search("lumo_logs_v2", 10, "other"), grpc::StatusCode::PERMISSION_DENIED, 2010},
      {"unknown field", with_filter(cmp("host.name", 1, {"\"h1\""})), grpc::StatusCode::INVALID_ARGUMENT, 1003},
      {"unknown operator", with_filter(cmp("severity_number", 2, {"1"})), grpc::StatusCode::INVALID_ARGUMENT, 1004},
      {"operand not JSON", with_filter(cmp("severity_number", 7, {"nine"})), grpc::StatusCode::INVALID_ARGUMENT, 1004},
      {"no operand", with_filter(cmp("severity_number", 7, {})), grpc::StatusCode::INVALID_ARGUMENT, 1004},
      {"two operands for less", with_filter(cmp("severity_number", 4, {"1", "2"})), grpc::StatusCode::INVALID_ARGUMENT, 1004},
      {"full text on an exact field", with_filter(cmp("record_id", 9, {"\"a\""})), grpc::StatusCode::INVALID_ARGUMENT, 1004},
      {"full text of a number", with_filter(cmp("body_text", 9, {"5"})), grpc::StatusCode::INVALID_ARGUMENT, 1004},
      {"empty predicate", with_filter(zv1::IndexPredicate()), grpc::StatusCode::INVALID_ARGUMENT, 1004},
      {"other query kind", not_search, grpc::StatusCode::UNIMPLEMENTED, 1006},
      {"foreign page token", bad_token, grpc::StatusCode::INVALID_ARGUMENT, 1005},
      {"limit too large", search("lumo_logs_v2", 10001), grpc::StatusCode::INVALID_ARGUMENT, 1007},
      {"unknown sort field", bad_sort, grpc::StatusCode::INVALID_ARGUMENT, 1003},
      {"zero histogram interval", bad_histogram, grpc::StatusCode::INVALID_ARGUMENT, 1008},
      {"histogram over text", text_histogram, grpc::StatusCode::INVALID_ARGUMENT, 1008},
      {"sum over text", sum_text, grpc::StatusCode::INVALID_ARGUMENT, 1008},
  };
  // Non-fatal checks let the remaining rows run after one fails, and the case name in each message
  // tells which row it was.
  for (const auto& c : cases) {
    zv1::QueryIndexResponse resp;
    auto s = client_->query(c.request, &resp);
    EXPECT_EQ(s.error_code(), c.status) << c.name << ": " << s.error_message();
    EXPECT_EQ(zemtra_code(s), c.code) << c.name;
  }
}

// A number the store does not evaluate is refused by its own number, so a client sees which one.
TEST_F(Evaluation, UnsupportedNumbersAreNamedInTheRefusal) {
  // severity_number holds numbers, so a refusal comes from the function number and not from the
  // field's type.
  auto with_metric = [](int function) {
    auto r = search("lumo_logs_v2");
    *r.mutable_query()->mutable_search()->add_aggregations() = metric("m", function, "severity_number");
    return r;
  };
  // Fills in a whole keyed filter, so that only the two numbers passed in can be at fault. With
  // (8, 6) the operation is refused; with (3, 9) the operation is accepted and the operator is
  // refused, although 9 is a valid operator in a plain filter.
  auto with_condition = [](int operation, int op) {
    auto r = search("lumo_spans_v2");
    auto* k = r.mutable_query()->mutable_search()->add_keyed_filters();
    k->set_key_field("trace_id");
    auto* src = k->add_sources();
    src->set_input("spans");
    src->set_index("lumo_spans_v2");
    src->set_key_field("trace_id");
    k->mutable_condition()->mutable_value()->set_input("spans");
    // The cast lets the test send a number whether or not the enum has a name for it.
    k->mutable_condition()->mutable_value()->set_operation(static_cast<zv1::GroupValueOperation>(operation));
    k->mutable_condition()->mutable_value()->set_field("start_ms");
    k->mutable_condition()->set_operator_(static_cast<zv1::ComparisonOperator>(op));
    k->mutable_condition()->set_operand_json("0");
    return r;
  };
  auto filtered = search("lumo_logs_v2");
  *filtered.mutable_query()->mutable_search()->mutable_filter() = cmp("severity_number", 5, {"1"});
  auto sorted = search("lumo_logs_v2");
  // Directions 0 and 1 are the ones the other tests sort by; 2 must be refused instead of falling
  // back to either of them.
  add_sort(sorted, "timestamp_ms", 2);
  struct Case {
    zv1::QueryIndexRequest request;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {filtered, 1004, "unsupported comparison operator 5"},
      {with_metric(7), 1008, "unsupported metric function 7"},
      {with_metric(1), 1008, "unsupported metric function 1"},
      {with_condition(8, 6), 1009, "unsupported group value operation 8"},
      {with_condition(3, 9), 1009, "unsupported condition operator 9"},
      {sorted, 1001, "unknown sort direction"},
  };
  for (const auto& c : cases) {
    zv1::QueryIndexResponse resp;
    auto s = client_->query(c.request, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(zemtra_code(s), c.code) << c.message;
    // The whole message is compared, so its wording, including the number it repeats, is part of
    // what clients may rely on.
    EXPECT_EQ(s.error_message(), c.message);
  }
}

// Ascending severity orders the logs c (5), a (9), d (13), b (17), e. With a limit of 2 that makes
// pages of 2, 2 and 1, and the last page must come without a token.
TEST_F(Evaluation, PagesFollowTheSortAndEndWithoutAToken) {
  auto req = search("lumo_logs_v2", 2);
  add_sort(req, "severity_number", 0);
  std::vector<Ids> pages;
  // Three rounds are enough; the bound of 5 keeps a store that goes on handing out tokens from
  // looping forever, and the extra pages would then fail the comparison.
  for (int i = 0; i < 5; ++i) {
    zv1::QueryIndexResponse resp;
    ASSERT_TRUE(client_->query(req, &resp).ok());
    pages.push_back(hit_paths(resp));
    // Reading hit 0 needs a page with at least one hit. Its version must be above zero, because
    // callers pass it on to BatchGet.
    ASSERT_EQ(resp.hits(0).object_version() > 0, true);
    if (resp.next_page_token().empty()) break;
    // Only the token changes between rounds. The rest of the request must stay the same, since a
    // token is tied to its query.
    req.set_page_token(resp.next_page_token());
  }
  EXPECT_EQ(pages, (std::vector<Ids>{{"logs/c", "logs/a"}, {"logs/d", "logs/b"}, {"logs/e"}}));

  // A token belongs to the query that produced it.
  auto first = search("lumo_logs_v2", 2);
  add_sort(first, "severity_number", 0);
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(first, &resp).ok());
  auto other = search("lumo_logs_v2", 2);
  // The sort direction is the only difference from the first query, and it is enough to make the
  // token foreign. Accepting it would continue from a position that means something else in the
  // reversed order.
  add_sort(other, "severity_number", 1);
  other.set_page_token(resp.next_page_token());
  EXPECT_EQ(zemtra_code(client_->query(other, &resp)), 1005);

  // Limit 0 returns no hits and nothing to continue with; exactly enough hits, no token.
  zv1::QueryIndexResponse none, exact;
  ASSERT_TRUE(client_->query(search("lumo_logs_v2", 0), &none).ok());
  EXPECT_EQ(none.hits_size(), 0);
  EXPECT_TRUE(none.next_page_token().empty());
  // The page is full and nothing is left after it. A store that issues a token whenever the page
  // reaches its limit would fail here.
  ASSERT_TRUE(client_->query(search("lumo_logs_v2", 5), &exact).ok());
  EXPECT_EQ(exact.hits_size(), 5);
  EXPECT_TRUE(exact.next_page_token().empty());
}

// The path of a span is built from its trace id and span id, so the expected paths show both the
// order and how spans are addressed. The filter keeps the two spans of the third trace.
TEST_F(Evaluation, SpansSortAscendingByStartThenSpanId) {
  auto req = search("lumo_spans_v2");
  add_sort(req, "start_ms", 0);
  add_sort(req, "span_id", 0);
  *req.mutable_query()->mutable_search()->mutable_filter() =
      cmp("trace_id", 1, {"\"33333333333333333333333333333333\""});
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(req, &resp).ok());
  EXPECT_EQ(hit_paths(resp), (Ids{"spans/33333333333333333333333333333333/s4", "spans/33333333333333333333333333333333/s5"}));
  for (const auto& h : resp.hits()) {
    EXPECT_EQ(h.address().tenant(), "acme");
    EXPECT_EQ(h.address().bucket(), "telemetry");
  }
}

// Four logs lie before 4000. Their services are checkout twice, frontend once and payments once,
// so a limit of 2 keeps checkout and, by value order among the ties, frontend.
TEST_F(Evaluation, FacetsCountDistinctValuesUpToTheirLimit) {
  // A hit limit of 1 must not reduce the counts: facets are computed over the matching records,
  // not over the returned page.
  auto req = search("lumo_logs_v2", 1);
  auto* f1 = req.mutable_query()->mutable_search()->add_facets();
  f1->set_field("service_name");
  f1->set_limit(2);
  auto* f2 = req.mutable_query()->mutable_search()->add_facets();
  f2->set_field("severity_number");
  f2->set_limit(10);
  *req.mutable_query()->mutable_search()->mutable_filter() = cmp("timestamp_ms", 4, {"4000"});
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(req, &resp).ok());
  ASSERT_EQ(resp.facet_results_size(), 2);
  // Copies value and count into pairs in the order of the answer, so one comparison covers values,
  // counts and order.
  auto buckets = [](const zv1::IndexFacetResult& r) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& b : r.buckets()) out.emplace_back(b.value_json(), b.count());
    return out;
  };
  EXPECT_EQ(resp.facet_results(0).field(), "service_name");
  // Most frequent first, ties in value order, cut at the limit.
  EXPECT_EQ(buckets(resp.facet_results(0)),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"\"checkout\"", 2}, {"\"frontend\"", 1}}));
  // With equal counts the values follow in numeric order. Ordered as text, 13 and 17 would come
  // before 5.
  EXPECT_EQ(buckets(resp.facet_results(1)),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"5", 1}, {"9", 1}, {"13", 1}, {"17", 1}}));
}

// The shape a native metric query sends: matched count, series by key fields, time buckets with
// a value per type, and resource top values.
TEST_F(Evaluation, MetricAggregationTree) {
  // One hit is asked for, yet the counts below cover seven points, because aggregations look at
  // the matching records and not at the page.
  auto req = search("lumo_metric_points_v3", 1);
  auto* s = req.mutable_query()->mutable_search();
  *s->mutable_filter() = all_of({cmp("metric_name", 1, {"\"m.cpu\""}), cmp("recorded", 1, {"true"}),
                                 cmp("timestamp_ms", 7, {"0"}), cmp("timestamp_ms", 4, {"120000"})});
  *s->add_aggregations() = metric("matched", 0);
  *s->add_aggregations() =
      terms("series", {"metric_unit", "metric_kind", "temporality", "value_type", "series_id"}, 1001,
            {histogram("time", "timestamp_ms", "60000", {metric("double", 5, "value_double"), metric("integer", 5, "value_integer")}),
             metric("host_name", 8, "host_name", 1)});
  // Records without every grouping field belong to no bucket: only the integer series here.
  *s->add_aggregations() = terms("by_integer", {"value_integer"}, 10);
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(req, &resp).ok());
  const auto* matched = find_result(resp.aggregation_results(), "matched");
  ASSERT_NE(matched, nullptr);
  EXPECT_EQ(matched->metric().value_json(), "7");  // the unrecorded point is filtered out
  const auto* series = find_result(resp.aggregation_results(), "series");
  ASSERT_NE(series, nullptr);
  ASSERT_TRUE(series->has_bucket());
  // The series hold four and three points, which add up to the seven matched.
  ASSERT_EQ(series->bucket().entries_size(), 2);
  const auto& a = series->bucket().entries(0);  // 4 points before 3
  // The key parts come back in the order in which the grouping fields were requested, each as JSON
  // text, so strings keep their quotes.
  EXPECT_EQ(std::vector<std::string>(a.key_json().begin(), a.key_json().end()),
            (std::vector<std::string>{"\"1\"", "\"gauge\"", "\"unspecified\"", "\"double\"", "\"A\""}));
  EXPECT_EQ(a.document_count(), 4u);
  const auto* time = find_result(a.children(), "time");
  ASSERT_NE(time, nullptr);
  ASSERT_EQ(time->bucket().entries_size(), 2);
  // A time bucket is named by its start. The interval is 60000 and the filter ends before 120000,
  // so 0 and 60000 are the only possible keys.
  EXPECT_EQ(time->bucket().entries(0).key_json(0), "0");
  EXPECT_EQ(time->bucket().entries(1).key_json(0), "60000");
  const auto* mean0 = find_result(time->bucket().entries(0).children(), "double");
  // A mean over doubles keeps its decimal point when it is whole: "2.0", not "2".
  EXPECT_EQ(mean0->metric().value_json(), "2.0");
  EXPECT_EQ(mean0->metric().contributing_count(), 2u);
  EXPECT_EQ(find_result(time->bucket().entries(1).children(), "double")->metric().value_json(), "6.25");
  // Nothing to average over: no value, and no contributors.
  const auto* none = find_result(time->bucket().entries(0).children(), "integer");
  // This series holds doubles, so no point has an integer value. The missing value is told apart
  // from a mean of zero by being absent, not by being "0".
  EXPECT_FALSE(none->metric().has_value_json());
  EXPECT_EQ(none->metric().contributing_count(), 0u);
  const auto* host = find_result(a.children(), "host_name");
  // The function was requested with a limit of 1, so only the most frequent host is returned, with
  // the number of points that carry it.
  ASSERT_EQ(host->metric().top_values_size(), 1);
  EXPECT_EQ(host->metric().top_values(0).value_json(), "\"h1\"");
  EXPECT_EQ(host->metric().top_values(0).document_count(), 4u);
  const auto& by_integer = find_result(resp.aggregation_results(), "by_integer")->bucket();
  ASSERT_EQ(by_integer.entries_size(), 3);
  // The three integers occur once each, so value order decides and the negative one comes first.
  EXPECT_EQ(by_integer.entries(0).key_json(0), "-4");
}

// Series B holds 9007199254740993, 2 and -4. The first is 2^53 + 1, which a double cannot
// represent, so a sum or maximum computed in doubles would come out wrong.
TEST_F(Evaluation, MetricFunctionsKeepIntegersExact) {
  auto req = search("lumo_metric_points_v3", 1);
  auto* s = req.mutable_query()->mutable_search();
  *s->mutable_filter() = cmp("series_id", 1, {"\"B\""});
  // Naming std::pair in the first element fixes the list's type; the braces after it convert to
  // that type.
  for (auto [name, fn] : {std::pair{"sum", 2}, {"min", 3}, {"max", 4}, {"mean", 5}})
    *s->add_aggregations() = metric(name, fn, "value_integer");
  *s->add_aggregations() = metric("count", 0, "value_integer");
  *s->add_aggregations() = histogram("shifted", "timestamp_ms", "1000", {metric("n", 0)}, "300");
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(req, &resp).ok());
  auto value = [&](const char* name) { return find_result(resp.aggregation_results(), name)->metric().value_json(); };
  EXPECT_EQ(value("sum"), "9007199254740991");  // 2^53 + 1 + 2 - 4, no rounding
  EXPECT_EQ(value("min"), "-4");
  EXPECT_EQ(value("max"), "9007199254740993");
  // The sum divided by 3 is 3002399751580330.33. Doubles of this size are 0.5 apart, so the
  // nearest one ends in .5: the mean is a double even where the sum stays exact.
  EXPECT_EQ(value("mean"), "3002399751580330.5");
  EXPECT_EQ(value("count"), "3");
  // Offset 300: 500 and 700 fall in [300, 1300), 65000 in [64300, 65300).
  const auto* shifted = find_result(resp.aggregation_results(), "shifted");
  // Only buckets that hold records are returned; the many empty seconds between 1300 and 64300 do
  // not appear.
  ASSERT_EQ(shifted->bucket().entries_size(), 2);
  EXPECT_EQ(shifted->bucket().entries(0).key_json(0), "300");
  EXPECT_EQ(shifted->bucket().entries(0).document_count(), 2u);
  // 65000 less the offset is 64700, which falls in interval 64; 64 * 1000 + 300 gives the start
  // 64300.
  EXPECT_EQ(shifted->bucket().entries(1).key_json(0), "64300");
}

TEST_F(Evaluation, TermsCutAtSize) {
  auto req = search("lumo_logs_v2", 1);
  auto* s = req.mutable_query()->mutable_search();
  *s->add_aggregations() = terms("by_service", {"service_name"}, 2, {metric("n", 0)});
  *s->add_aggregations() = terms("by_event", {"event_name", "host_name"}, 10);
  *s->add_aggregations() = metric("with_id", 0, "record_id");
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(req, &resp).ok());
  const auto& by_service = find_result(resp.aggregation_results(), "by_service")->bucket();
  // There are three services. checkout and payments have two logs each and stand in value order,
  // and frontend with one is cut by the size of 2.
  ASSERT_EQ(by_service.entries_size(), 2);
  EXPECT_EQ(by_service.entries(0).key_json(0), "\"checkout\"");
  EXPECT_EQ(by_service.entries(1).key_json(0), "\"payments\"");
  EXPECT_EQ(find_result(by_service.entries(1).children(), "n")->metric().value_json(), "2");
  // Cutting at the size is not announced: there is no token, although a third service exists.
  EXPECT_TRUE(by_service.next_page_token().empty());
  const auto& by_event = find_result(resp.aggregation_results(), "by_event")->bucket();
  // An empty string is a value like others, so these records do form groups, unlike records that
  // lack a grouping field.
  ASSERT_EQ(by_event.entries_size(), 2);  // ("", h1) x3 and ("", h2) x2
  EXPECT_EQ(by_event.entries(0).document_count(), 3u);
  EXPECT_EQ(find_result(resp.aggregation_results(), "with_id")->metric().value_json(), "5");
}

// The trace search: spans overlapping a range, optionally only traces with logs of a minimum
// severity, grouped by trace.
TEST_F(Evaluation, KeyedFiltersSelectWholeTraces) {
  // Builds and runs one trace search. A trace must pass each keyed filter that is added, so giving
  // a severity can only narrow the result.
  auto trace_search = [&](std::int64_t start, std::int64_t end, std::optional<int> severity, std::string name_text = {}) {
    auto req = search("lumo_spans_v2", 1);
    auto* s = req.mutable_query()->mutable_search();
    // The same name labels the filter, its source and the input of its condition. The last two
    // must agree, because the condition refers to its source by that name.
    auto keyed = [&](const std::string& name, const std::string& index, zv1::IndexPredicate filter) {
      auto* k = s->add_keyed_filters();
      k->set_key_field("trace_id");
      k->set_name(name);
      auto* src = k->add_sources();
      src->set_input(name);
      src->set_index(index);
      src->set_key_field("trace_id");
      *src->mutable_filter() = std::move(filter);
      k->mutable_condition()->mutable_value()->set_input(name);
      // Operator 6 with operand 0 asks for more than zero matching records, so one matching span
      // or log is enough to keep the trace.
      k->mutable_condition()->set_operator_(static_cast<zv1::ComparisonOperator>(6));
      k->mutable_condition()->set_operand_json("0");
    };
    // Overlap needs a start before the range's end and an end at or after the range's start. For
    // [1200, 2000) the first trace passes with 1000 < 2000 and 1500 >= 1200; the third fails
    // because 2000 < 2000 is false.
    std::vector<zv1::IndexPredicate> span_preds{cmp("start_ms", 4, {std::to_string(end)}),
                                                cmp("end_ms", 7, {std::to_string(start)})};
    // The quotes are added by hand without escaping, so the text passed in must not contain quotes
    // or backslashes.
    if (!name_text.empty()) span_preds.push_back(cmp("name", 9, {"\"" + name_text + "\""}));
    keyed("matching_spans", "lumo_spans_v2", all_of(span_preds));
    if (severity)
      keyed("matching_logs", "lumo_logs_v2",
            all_of({cmp("timestamp_ms", 7, {std::to_string(start)}), cmp("timestamp_ms", 4, {std::to_string(end)}),
                    cmp("severity_number", 7, {std::to_string(*severity)})}));
    *s->add_aggregations() =
        terms("traces", {"trace_id"}, 11,
              {metric("span_count", 0), metric("first", 3, "start_ms"), metric("last", 4, "end_ms"),
               metric("services", 8, "service_name", 1000), metric("operations", 8, "operation", 1000)});
    zv1::QueryIndexResponse resp;
    auto status = client_->query(req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resp;
  };
  auto traces = [](const zv1::QueryIndexResponse& r) {
    std::vector<std::string> out;
    for (const auto& e : find_result(r.aggregation_results(), "traces")->bucket().entries()) out.push_back(e.key_json(0));
    return out;
  };
  const std::string t1 = "\"11111111111111111111111111111111\"", t2 = "\"22222222222222222222222222222222\"",
                    t3 = "\"33333333333333333333333333333333\"";
  // [1200, 2000): T1 overlaps (1000..1500); T3 starts at 2000 and is outside.
  EXPECT_EQ(traces(trace_search(1200, 2000, std::nullopt)), (std::vector<std::string>{t1}));
  // Traces are ordered by their number of spans, then by key. The first and third have two spans
  // each, and the second comes last because it has fewer.
  EXPECT_EQ(traces(trace_search(0, 10000, std::nullopt)), (std::vector<std::string>{t1, t3, t2}));
  // Raising the minimum from 17 to 18 drops the first trace, which shows that the bound includes
  // 17. The second trace has no log this severe in the range.
  EXPECT_EQ(traces(trace_search(0, 10000, 17)), (std::vector<std::string>{t1, t3}));
  EXPECT_EQ(traces(trace_search(0, 10000, 18)), (std::vector<std::string>{t3}));
  EXPECT_EQ(traces(trace_search(0, 10000, std::nullopt, "charge")), (std::vector<std::string>{t2}));

  auto resp = trace_search(1200, 2000, std::nullopt);
  const auto& t1_entry = find_result(resp.aggregation_results(), "traces")->bucket().entries(0);
  // The whole trace is summarised, not only the spans inside the range.
  EXPECT_EQ(find_result(t1_entry.children(), "span_count")->metric().value_json(), "2");
  // The start of 1000 lies before the range's start of 1200, so the value comes from the trace and
  // not from the clipped range.
  EXPECT_EQ(find_result(t1_entry.children(), "first")->metric().value_json(), "1000");
  EXPECT_EQ(find_result(t1_entry.children(), "last")->metric().value_json(), "1500");
  const auto& services = find_result(t1_entry.children(), "services")->metric().top_values();
  ASSERT_EQ(services.size(), 2);
  EXPECT_EQ(services[0].value_json(), "\"checkout\"");
  EXPECT_EQ(services[1].value_json(), "\"frontend\"");
  // Hits carry the keyed group with the count that passed the condition.
  ASSERT_EQ(resp.hits_size(), 1);
  // No severity was given, so only the span filter was added and the hit carries a single group.
  ASSERT_EQ(resp.hits(0).keyed_groups_size(), 1);
  EXPECT_EQ(resp.hits(0).keyed_groups(0).filter_name(), "matching_spans");
  EXPECT_EQ(resp.hits(0).keyed_groups(0).key_json(), t1);
  EXPECT_EQ(resp.hits(0).keyed_groups(0).values(0).value_json(), "2");
}

// Items fail or succeed one by one: the call itself is OK, and each outcome carries the position
// and path of its item, so callers can match them up.
TEST_F(Evaluation, BatchGetAnswersByPositionWithVersions) {
  zv1::BatchGetRequest req;
  auto add = [&](const std::string& tenant, const std::string& path, std::optional<std::uint64_t> version) {
    auto* item = req.add_items();
    item->mutable_address()->set_tenant(tenant);
    item->mutable_address()->set_bucket("telemetry");
    item->mutable_address()->set_path(path);
    // An item without a version asks for the record as it stands now.
    if (version) item->set_version(*version);
  };
  // The same path is read three times with different versions. Versions 7 and 9 exist with
  // different content and 8 does not, so an answer that ignored the version would show.
  add("acme", "objects/doc", 9);
  add("acme", "objects/doc", 7);
  add("acme", "objects/doc", 8);
  add("acme", "objects/missing", std::nullopt);
  add("other", "logs/x", std::nullopt);
  add("acme", "logs/a", std::nullopt);
  zv1::BatchGetResponse resp;
  ASSERT_TRUE(client_->batch_get(req, &resp).ok());
  ASSERT_EQ(resp.outcomes_size(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(resp.outcomes(i).index(), static_cast<std::uint32_t>(i));
    EXPECT_EQ(resp.outcomes(i).address().path(), req.items(i).address().path());
  }
  EXPECT_EQ(resp.outcomes(0).object().bytes(), "second");
  EXPECT_EQ(resp.outcomes(0).object().head().present().version(), 9u);
  // Six is the length of "second", so the head must describe the same version as the bytes.
  EXPECT_EQ(resp.outcomes(0).object().head().present().content_length(), 6u);
  EXPECT_EQ(resp.outcomes(1).object().bytes(), "first");
  ASSERT_TRUE(resp.outcomes(2).has_failure());
  EXPECT_EQ(resp.outcomes(2).failure().error().code(), 3005);
  ASSERT_EQ(resp.outcomes(2).failure().error().details_size(), 2);
  // The failure names the current version, 9, so a caller can see what to read instead of 8.
  EXPECT_EQ(resp.outcomes(2).failure().error().details(0).current_version().version(), 9u);
  // A path that does not exist is an answer, not a failure: the head says absent and the bytes are
  // empty.
  EXPECT_TRUE(resp.outcomes(3).object().head().has_absent());
  EXPECT_TRUE(resp.outcomes(3).object().bytes().empty());
  ASSERT_TRUE(resp.outcomes(4).has_failure());
  // The same code as a query for an inaccessible tenant, but here it affects only this item.
  EXPECT_EQ(resp.outcomes(4).failure().error().code(), 2010);
  EXPECT_NE(resp.outcomes(5).object().bytes().find("\"record_id\": \"a\""), std::string::npos);

  // The hit's version reads the record the index saw.
  auto q = search("lumo_logs_v2", 1);
  *q.mutable_query()->mutable_search()->mutable_filter() = cmp("record_id", 1, {"\"d\""});
  zv1::QueryIndexResponse hits;
  ASSERT_TRUE(client_->query(q, &hits).ok());
  ASSERT_EQ(hits.hits_size(), 1);
  zv1::BatchGetRequest by_hit;
  auto* item = by_hit.add_items();
  *item->mutable_address() = hits.hits(0).address();
  // Address and version are copied from the hit as they are. This is the way from a search result
  // to the record's content, and the text found below belongs to log d.
  item->set_version(hits.hits(0).object_version());
  ASSERT_TRUE(client_->batch_get(by_hit, &resp).ok());
  EXPECT_NE(resp.outcomes(0).object().bytes().find("user login"), std::string::npos);
}

}  // namespace
}  // namespace lumo::emulator::testing

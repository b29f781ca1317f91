/*
 * Turns a trace search into one aggregation query over the span index, and the answer into a table
 * with one row per trace. run_trace_search_target ties the halves together: it has the query
 * checked and built, reserves memory for the answer, sends the query and hands the response to
 * trace_search_table. Both halves rely on the same aggregation names, "traces" for the groups and
 * five metric names inside them, so a name changed while building must also change while reading.
 * The first problem met ends the search with its text, so a partly filled table is not returned.
 */
#include "plugin/trace_search.h"

#include <utility>
#include <vector>

#include "access/dimensions.h"
#include "access/index_query.h"
#include "access/retrieval.h"
#include "base/call_memory.h"
#include "json/value.h"
#include "plugin/targets.h"
#include "zemtra/errors.h"
#include "zemtra/typed_json_query.h"

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;
using zemtra::CheckedPredicate;
using zemtra::PredicateScalar;

// Counts only the caller's labels: 32 pass, 33 are refused. The two time comparisons and the text
// search come on top, so the span filter holds at most 35 predicates.
constexpr std::size_t kMaxSearchLabels = 32;
// Has to stay equal to the 1000 that trace_search_query passes for "services" and "operations";
// joined_top_values uses it to notice a list that may have been cut.
constexpr std::size_t kMaxTopValues = 1000;

// A filter over `index` that lets a trace through when it has at least one matching record.
void add_keyed_filter(v1::IndexSearch& search, std::string_view name, std::string_view index,
                      v1::IndexPredicate filter) {
  v1::IndexKeyedFilter* keyed = search.add_keyed_filters();
  // This key belongs to the index being searched, the one set on the source below to `index`. Both
  // are the trace ID, which is what lets records of another index, such as logs, select spans.
  keyed->set_key_field("trace_id");
  v1::IndexKeyedSource* source = keyed->add_sources();
  source->set_input(std::string(name));
  source->set_index(std::string(index));
  source->set_key_field("trace_id");
  *source->mutable_filter() = std::move(filter);
  // The condition refers to its source by the input name, so both must be given the same `name`.
  // The operand is JSON text: "0" is the number zero, and the test reads "count greater than 0".
  v1::IndexGroupCondition* condition = keyed->mutable_condition();
  condition->mutable_value()->set_input(std::string(name));
  condition->mutable_value()->set_operation(v1::GROUP_VALUE_OPERATION_COUNT);
  condition->set_operator_(v1::COMPARISON_OPERATOR_GREATER);
  condition->set_operand_json("0");
  keyed->set_name(std::string(name));
}

// `field` is empty for a plain count, and `parameter` is 0 except for top values, where it is the
// number of values asked for.
void add_metric(v1::IndexBucketAggregation& bucket, std::string_view name,
                v1::MetricFunction function, std::string_view field, std::uint32_t parameter) {
  v1::IndexAggregation* sub = bucket.add_aggregations();
  sub->set_name(std::string(name));
  v1::IndexMetricAggregation* metric = sub->mutable_metric();
  metric->set_function(function);
  metric->set_field(std::string(field));
  metric->set_parameter(parameter);
}

// The pointer returned points into `entry`, so it must not outlive the response. The first child
// with the name decides: if it is not a metric, that is a shape error, and no later child is
// tried.
lumo::expected<const v1::IndexAggregationMetricResult*, std::string> metric_child(
    const v1::IndexAggregationEntry& entry, std::string_view name) {
  for (const v1::IndexAggregationResult& child : entry.children()) {
    if (child.name() != name) continue;
    if (!child.has_metric()) return lumo::unexpected(std::string(kTraceAggregateShape));
    return &child.metric();
  }
  return lumo::unexpected(std::string(kTraceAggregateMissing));
}

// The parsed value of "first", "last" or "span_count".
lumo::expected<json::Value, std::string> metric_value(const v1::IndexAggregationEntry& entry,
                                                      std::string_view name) {
  auto metric = metric_child(entry, name);
  if (!metric) return lumo::unexpected(std::move(metric).error());
  // A metric without a value is reported apart from one whose value does not parse, so the two
  // cases can be told apart from the message.
  if (!(*metric)->has_value_json()) {
    return lumo::unexpected(std::string(kTraceAggregateValueMissing));
  }
  auto value = json::parse_document((*metric)->value_json());
  if (!value) return lumo::unexpected(std::string(kTraceAggregateInvalid));
  return std::move(*value);
}

// The instant of "first" or "last": an int64 millisecond count Grafana can show.
lumo::expected<FrameInstant, std::string> span_instant(const v1::IndexAggregationEntry& entry,
                                                       std::string_view name,
                                                       std::string_view invalid,
                                                       std::string_view out_of_range) {
  auto value = metric_value(entry, name);
  if (!value) return lumo::unexpected(std::move(value).error());
  // A fraction, a string or a JSON null ends here as `invalid`; a whole number that cannot be
  // shown as an instant gets `out_of_range` below. The caller passes both texts so that the
  // message names the right column.
  if (!value->is_int64()) return lumo::unexpected(std::string(invalid));
  const FrameInstant at = instant_of_ms(value->as_int64());
  if (!at.valid) return lumo::unexpected(std::string(out_of_range));
  return at;
}

// Keeps the order of the response and returns an empty string when there are no values. Values
// "api" and "db" give the text: api, db. A comma inside a value is not escaped, so the result is
// for reading, not for splitting again.
lumo::expected<std::string, std::string> joined_top_values(const v1::IndexAggregationEntry& entry,
                                                           std::string_view name) {
  auto metric = metric_child(entry, name);
  if (!metric) return lumo::unexpected(std::move(metric).error());
  const auto& values = (*metric)->top_values();
  // A list as long as the number asked for looks the same as one that was cut, so exactly 1000
  // values are refused and 999 pass.
  if (static_cast<std::size_t>(values.size()) >= kMaxTopValues) {
    return lumo::unexpected(std::string(kTraceDimensionLimit));
  }
  std::string out;
  bool first = true;
  for (const v1::IndexAggregationValueCount& v : values) {
    // Each value is a JSON document of its own, so a string arrives in quotes and with escapes;
    // parsing removes both.
    auto text = json::parse_document(v.value_json());
    if (!text || !text->is_string()) return lumo::unexpected(std::string(kTraceDimensionNotString));
    if (!first) out.append(", ");
    first = false;
    out.append(text->as_string());
  }
  return out;
}

// The search's index query. Every refusal, the search's own and the predicate builder's, is
// input refused before anything was sent; it stays the store client's Error until
// build_trace_search hands the target its text.
lumo::expected<v1::IndexQuery, zemtra::Error> trace_search_query(const Query& query,
                                                                 std::int64_t start_ms,
                                                                 std::int64_t end_ms) {
  using zemtra::invalid_input;
  if (!query.page_token.empty()) return lumo::unexpected(invalid_input(kTraceSearchPaged));
  // The upper bound also keeps `limit` + 1 small enough for the 32-bit group size set further
  // down.
  if (query.limit < 1 || query.limit > access::kMaxRecordLimit) {
    return lumo::unexpected(invalid_input(kTraceSearchLimit));
  }
  if (!(start_ms < end_ms)) return lumo::unexpected(invalid_input(kTraceSearchRange));
  if (query.labels.size() > kMaxSearchLabels) {
    return lumo::unexpected(invalid_input(kTraceSearchLabels));
  }

  // Spans overlapping the range: starting before its end and ending at or after its start.
  std::vector<CheckedPredicate> spans;
  // With a range of 100 to 200, a span from 50 to 100 matches because its end equals the start of
  // the range, while one from 200 to 250 does not because the end of the range is excluded.
  if (auto r = zemtra::add_comparison(spans, "start_ms", v1::COMPARISON_OPERATOR_LESS,
                                      PredicateScalar::int64(end_ms));
      !r) {
    return lumo::unexpected(std::move(r).error());
  }
  if (auto r = zemtra::add_comparison(spans, "end_ms", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                                      PredicateScalar::int64(start_ms));
      !r) {
    return lumo::unexpected(std::move(r).error());
  }
  for (const auto& [key, value] : query.labels) {
    const auto field = access::label_index_field(key);
    // An unknown key refuses the whole search; dropping it would silently widen the result.
    // "host.name" maps to the field host_name, but the field name itself is not accepted as a key.
    if (!field) return lumo::unexpected(invalid_input(kTraceSearchLabel));
    if (auto r = zemtra::add_comparison(spans, *field, v1::COMPARISON_OPERATOR_EQUAL,
                                        PredicateScalar::text(value));
        !r) {
      return lumo::unexpected(std::move(r).error());
    }
  }
  const std::string_view text = access::trim_white_space(query.search);
  // A search text of white space only counts as no text and adds no predicate.
  if (!text.empty()) {
    auto p = zemtra::full_text("name", text);
    if (!p) return lumo::unexpected(zemtra::predicate_refusal(p.error()));
    spans.push_back(std::move(*p));
  }
  if (query.severity && (*query.severity < 0 || *query.severity > 24)) {
    return lumo::unexpected(invalid_input(kTraceSearchSeverity));
  }

  v1::IndexQuery out;
  v1::IndexSearch* search = out.mutable_search();
  // The predicates are joined into one filter, so a single span has to meet them all; two spans of
  // a trace that each meet half do not select it.
  auto span_filter = zemtra::all(std::move(spans));
  if (!span_filter) return lumo::unexpected(zemtra::predicate_refusal(span_filter.error()));
  // Placed in a keyed filter rather than directly on the search: one matching span selects the
  // trace, while the count, first and last are then taken over the trace's spans, including those
  // that do not match.
  add_keyed_filter(*search, "matching_spans", access::kSpanIndex, std::move(span_filter->expression));
  // Severity is a minimum: 17 accepts logs numbered 17 and up. A severity of 0 still adds the
  // filter, so the trace then needs a log in the range; only an absent severity leaves logs out.
  // The log is tied to the trace, not to a matching span.
  if (query.severity) {
    std::vector<CheckedPredicate> logs;
    for (auto [field, op, value] :
         {std::tuple{"timestamp_ms", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL, std::int64_t{start_ms}},
          std::tuple{"timestamp_ms", v1::COMPARISON_OPERATOR_LESS, std::int64_t{end_ms}},
          std::tuple{"severity_number", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                     std::int64_t{*query.severity}}}) {
      if (auto r = zemtra::add_comparison(logs, field, op, PredicateScalar::int64(value)); !r) {
        return lumo::unexpected(std::move(r).error());
      }
    }
    auto log_filter = zemtra::all(std::move(logs));
    if (!log_filter) return lumo::unexpected(zemtra::predicate_refusal(log_filter.error()));
    add_keyed_filter(*search, "matching_logs", access::kLogIndex, std::move(log_filter->expression));
  }

  v1::IndexAggregation* traces = search->add_aggregations();
  traces->set_name("traces");
  v1::IndexBucketAggregation* bucket = traces->mutable_bucket();
  v1::IndexTermsGrouping* terms = bucket->mutable_terms();
  terms->add_fields("trace_id");
  // One group more than allowed, so that too many groups show instead of being cut off.
  terms->set_size(static_cast<std::uint32_t>(query.limit + 1));
  add_metric(*bucket, "span_count", v1::METRIC_FUNCTION_COUNT, "", 0);
  add_metric(*bucket, "first", v1::METRIC_FUNCTION_MIN, "start_ms", 0);
  add_metric(*bucket, "last", v1::METRIC_FUNCTION_MAX, "end_ms", 0);
  // Both 1000s are the value of kMaxTopValues. A smaller number here would let cut lists pass as
  // complete.
  add_metric(*bucket, "services", v1::METRIC_FUNCTION_TOP_VALUES, "service_name", 1000);
  add_metric(*bucket, "operations", v1::METRIC_FUNCTION_TOP_VALUES, "operation", 1000);
  return out;
}

}  // namespace

lumo::expected<v1::IndexQuery, std::string> build_trace_search(const Query& query,
                                                               std::int64_t start_ms,
                                                               std::int64_t end_ms) {
  auto built = trace_search_query(query, start_ms, end_ms);
  // A refusal's message is the text the user sees; its kind and code matter to no one here.
  if (!built) return lumo::unexpected(std::move(built.error().message));
  return std::move(*built);
}

lumo::expected<Frames, std::string> trace_search_table(const v1::QueryIndexResponse& response,
                                                       std::uint64_t limit) {
  const v1::IndexAggregationResult* traces = nullptr;
  // A result named "traces" with no value set is skipped and so ends as missing; one holding
  // something other than a bucket is a shape error.
  for (const v1::IndexAggregationResult& r : response.aggregation_results()) {
    if (r.name() == "traces" && r.value_case() != v1::IndexAggregationResult::VALUE_NOT_SET) {
      traces = &r;
      break;
    }
  }
  if (!traces) return lumo::unexpected(std::string(kTraceGroupsMissing));
  if (!traces->has_bucket()) return lumo::unexpected(std::string(kTraceGroupsShape));
  const v1::IndexAggregationBucketResult& groups = traces->bucket();
  // With a limit of 20 the query asks for 21 groups: 20 entries pass, 21 are refused. A further
  // page also means more groups than were asked for, so the table is refused rather than shown
  // incomplete.
  if (!groups.next_page_token().empty() ||
      static_cast<std::uint64_t>(groups.entries_size()) > limit) {
    return lumo::unexpected(std::string(kTraceSearchTooMany));
  }

  const std::size_t rows = static_cast<std::size_t>(groups.entries_size());
  grafana::Frame frame("Traces");
  // These references are used until the last row is appended, so the frame must keep its fields in
  // place while others are added, and may be moved only after the loop.
  auto& trace_id = frame.add_field(grafana::Field::text("TraceID"));
  auto& first_span = frame.add_field(grafana::Field::time("FirstSpan", grafana::Nullable::yes));
  auto& last_span = frame.add_field(grafana::Field::time("LastSpan", grafana::Nullable::yes));
  auto& span_count = frame.add_field(grafana::Field::uint64("SpanCount"));
  auto& services = frame.add_field(grafana::Field::text("Services"));
  auto& operations = frame.add_field(grafana::Field::text("Operations"));
  for (grafana::Field* f : {&trace_id, &first_span, &last_span, &span_count, &services, &operations}) {
    f->reserve(rows);
  }
  auto append_instant = [](grafana::Field& field, const FrameInstant& at) {
    // An instant can pass the validity check and still carry no nanoseconds; it becomes a null
    // cell, which is why both time fields are nullable.
    if (at.ns) {
      field.append_time(*at.ns);
    } else {
      field.append_null();
    }
  };

  for (const v1::IndexAggregationEntry& entry : groups.entries()) {
    // The groups are formed on trace_id alone, so a key has exactly one part.
    if (entry.key_json_size() != 1) return lumo::unexpected(std::string(kTraceGroupKeyShape));
    auto key = json::parse_document(entry.key_json(0));
    if (!key) return lumo::unexpected("trace group key: " + key.error());
    if (!key->is_string()) {
      return lumo::unexpected(std::string("trace group key: invalid type, expected a string"));
    }
    auto first = span_instant(entry, "first", kInvalidFirstSpan, kFirstSpanRange);
    if (!first) return lumo::unexpected(std::move(first).error());
    auto last = span_instant(entry, "last", kInvalidLastSpan, kLastSpanRange);
    if (!last) return lumo::unexpected(std::move(last).error());
    auto count = metric_value(entry, "span_count");
    if (!count) return lumo::unexpected(std::move(count).error());
    std::uint64_t n = 0;
    // The count may be held as an unsigned or a signed integer, and both are accepted. A negative
    // number, a fraction or a non-number is refused.
    if (count->is_uint64()) {
      n = count->as_uint64();
    } else if (count->is_int64() && count->as_int64() >= 0) {
      n = static_cast<std::uint64_t>(count->as_int64());
    } else {
      return lumo::unexpected(std::string(kInvalidSpanCount));
    }
    auto service_list = joined_top_values(entry, "services");
    if (!service_list) return lumo::unexpected(std::move(service_list).error());
    auto operation_list = joined_top_values(entry, "operations");
    if (!operation_list) return lumo::unexpected(std::move(operation_list).error());

    // Cells are appended only once every part of the row has been read, which keeps the six
    // columns the same length.
    trace_id.append_text(key->as_string());
    append_instant(first_span, *first);
    append_instant(last_span, *last);
    span_count.append_uint64(n);
    services.append_text(*service_list);
    operations.append_text(*operation_list);
  }
  Frames out;
  out.push_back(std::move(frame));
  return out;
}

TargetResult run_trace_search_target(const TargetInput& in, std::uint64_t start_ms,
                                     std::uint64_t end_ms) {
  // Built before any memory is reserved, so refused input neither waits for room nor reaches the
  // store.
  auto query = build_trace_search(in.query, static_cast<std::int64_t>(start_ms),
                                  static_cast<std::int64_t>(end_ms));
  if (!query) return lumo::unexpected(std::move(query).error());
  // Room for the answer in flight (received bytes and the parsed answer) at the size recent
  // ones had; the table built from it is kept, at about the answer's size, until it is sent.
  static RecentSize recent_answer_bytes{64u << 10};
  ExpectedAnswer expected(recent_answer_bytes, 2);
  // Checked before sending: without room for the answer the query is not run.
  if (!expected) return lumo::unexpected(expected.refusal());
  auto response = access::run_index_query(in.context, in.connection, access::kSpanIndex,
                                          std::move(*query), std::string(), 1);
  if (!response) return lumo::unexpected(std::move(response.error().message));
  const std::size_t answer = response->ByteSizeLong();
  // Reports the real size before the table is built, replacing the estimate made from earlier
  // answers.
  expected.arrived(answer);
  auto table = trace_search_table(*response, in.query.limit);
  expected.room().keep(answer);
  return table;
}

}  // namespace lumo::plugin

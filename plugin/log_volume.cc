/*
 * Counts log records per time bucket: a log filter becomes a histogram query with a count nested
 * in each bucket, and the reply becomes one frame with a time and a count column.
 * run_log_volume_target chains building, sending and reading, and stops at the first error text.
 * The builder and the reader are tied by the names "volume" and "count", so a change to either
 * name must be made on both sides. The reader gives no partial frame: one malformed bucket fails
 * the whole target.
 */
#include "plugin/log_volume.h"

#include <utility>

#include "base/time_units.h"
#include "access/index_query.h"
#include "access/retrieval.h"
#include "json/value.h"
#include "plugin/targets.h"

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;


}  // namespace

lumo::expected<v1::IndexQuery, std::string> build_log_volume_query(const Query& query,
                                                                   std::uint64_t start_ns,
                                                                   std::uint64_t end_ns,
                                                                   std::uint64_t interval_ns) {
  auto filter = access::build_log_query(static_cast<std::int64_t>(ms_floor(start_ns)),
                                        static_cast<std::int64_t>(ms_floor(end_ns)),
                                        std::string_view(query.search), query.severity,
                                        query.labels);
  if (!filter) return lumo::unexpected(std::move(filter.error().message));
  // Only the filter's conditions are wanted here. Sorting is dropped because the answer is made of
  // buckets, not of listed records.
  filter->sort.clear();
  v1::IndexQuery out = access::index_query(*filter);
  v1::IndexSearch* search = out.mutable_search();
  // Clearing first makes "volume" the only aggregation sent, whatever the log query brought along.
  search->clear_aggregations();
  v1::IndexAggregation* volume = search->add_aggregations();
  volume->set_name("volume");
  v1::IndexBucketAggregation* bucket = volume->mutable_bucket();
  v1::IndexHistogramGrouping* histogram = bucket->mutable_histogram();
  histogram->set_field("timestamp_ms");
  // Rounding up keeps the buckets from getting narrower than the step asked for: 1,500,000 ns
  // becomes 2 ms. Rounding down would give 1 ms and up to twice as many buckets.
  const std::uint64_t interval_ms = ms_ceil(interval_ns);
  histogram->set_interval(std::to_string(interval_ms));
  histogram->set_offset("0");
  // The count is added inside the bucket aggregation, not beside it, so it comes back as a child
  // of each entry, which is where read_log_volume looks for it.
  v1::IndexAggregation* count = bucket->add_aggregations();
  count->set_name("count");
  v1::IndexMetricAggregation* metric = count->mutable_metric();
  metric->set_function(v1::METRIC_FUNCTION_COUNT);
  metric->set_field("");
  metric->set_parameter(0);
  return out;
}

lumo::expected<Frames, std::string> read_log_volume(const v1::QueryIndexResponse& response) {
  const v1::IndexAggregationResult* volume = nullptr;
  // Results are found by name and not by position; if a name occurs twice, the first one is used.
  for (const v1::IndexAggregationResult& r : response.aggregation_results()) {
    if (r.name() == "volume") {
      volume = &r;
      break;
    }
  }
  if (!volume) return lumo::unexpected(std::string(kLogCountResultMissing));
  if (!volume->has_bucket()) return lumo::unexpected(std::string(kInvalidLogCountResult));
  const v1::IndexAggregationBucketResult& buckets = volume->bucket();
  // A page token means that further buckets exist. Drawing only this page would show the rest of
  // the range as if it had no logs, so the target fails instead.
  if (!buckets.next_page_token().empty()) {
    return lumo::unexpected(std::string(kLogCountIncomplete));
  }

  const std::size_t rows = static_cast<std::size_t>(buckets.entries_size());
  grafana::Frame frame("Log volume");
  auto& time = frame.add_field(grafana::Field::time("Time"));
  auto& count = frame.add_field(grafana::Field::uint64("Log count"));
  time.reserve(rows);
  count.reserve(rows);
  for (const v1::IndexAggregationEntry& entry : buckets.entries()) {
    // The query groups by timestamp_ms alone, so each bucket must carry exactly one key.
    if (entry.key_json_size() != 1) return lumo::unexpected(std::string(kInvalidLogTimeGroup));
    // The key arrives as JSON text and must be a bare integer: 1700000000000 is accepted, while
    // the same digits in quotes parse as a string and are refused below.
    auto key = json::parse_document(entry.key_json(0));
    if (!key) return lumo::unexpected("log time group: " + key.error());
    if (!key->is_int64()) {
      return lumo::unexpected(
          std::string("log time group: invalid type, expected a signed 64-bit integer"));
    }
    // The Time field has no null entries, so a bucket Grafana cannot place in time fails the
    // target like one no calendar holds.
    const FrameInstant at = instant_of_ms(key->as_int64());
    if (!at.valid || !at.ns) return lumo::unexpected(std::string(kInvalidLogTimestamp));

    const v1::IndexAggregationResult* child = nullptr;
    for (const v1::IndexAggregationResult& c : entry.children()) {
      if (c.name() == "count") {
        child = &c;
        break;
      }
    }
    if (!child) return lumo::unexpected(std::string(kLogCountMissing));
    if (!child->has_metric()) return lumo::unexpected(std::string(kInvalidLogCountMetric));
    if (!child->metric().has_value_json()) {
      return lumo::unexpected(std::string(kLogCountValueMissing));
    }
    auto value = json::parse_document(child->metric().value_json());
    if (!value) return lumo::unexpected("log count: " + value.error());
    std::uint64_t n = 0;
    // The signed form is tried as well, so a count is accepted whichever integer type the parser
    // reports. A negative number such as -1 matches neither branch and fails the target.
    if (value->is_uint64()) {
      n = value->as_uint64();
    } else if (value->is_int64() && value->as_int64() >= 0) {
      n = static_cast<std::uint64_t>(value->as_int64());
    } else {
      return lumo::unexpected(
          std::string("log count: invalid type, expected an unsigned 64-bit integer"));
    }
    // Both columns are appended only after the key and the count have passed their checks, which
    // keeps them the same length, with one row per bucket.
    time.append_time(*at.ns);
    count.append_uint64(n);
  }
  Frames out;
  out.push_back(std::move(frame));
  return out;
}

// step_ns comes from compute_step by way of dispatch_target, so it is at least 1 ms and the
// histogram interval cannot become 0.
TargetResult run_log_volume_target(const TargetInput& in, std::uint64_t step_ns) {
  auto query = build_log_volume_query(in.query, in.range.start_ns, in.range.end_ns, step_ns);
  if (!query) return lumo::unexpected(std::move(query).error());
  // The built query is moved into the call and must not be used afterwards. A store failure
  // reaches the user with the store's own message, not a fixed text.
  auto response = access::run_index_query(in.context, in.connection, access::kLogIndex,
                                          std::move(*query), std::string(), 1);
  if (!response) return lumo::unexpected(std::move(response.error().message));
  return read_log_volume(*response);
}

}  // namespace lumo::plugin

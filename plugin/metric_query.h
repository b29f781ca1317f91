// Native metric queries: label names checked against the dimension table (access/dimensions.h),
// the query builder, and the reading of the store's aggregation answer into series and frames.
//
// A metric target never reads points: the store groups them into series (terms over the group
// key) and time buckets (a histogram over timestamp_ms) and returns one aggregate per bucket.
// Reading the answer checks that it is complete and adds up; anything else fails the target.
//
//   auto plan = lumo::plugin::build_native_metric_query(query, start_ns, end_ns, step_ns);
//   if (!plan) return plan.error();                 // "A metric name is required", ...
//   auto response = lumo::access::run_index_query_wire(ctx, connection,
//                                                      lumo::access::kMetricPointsIndex,
//                                                      plan->index_query, "", 1);
//   auto series = lumo::plugin::read_metric_series(*plan, *response);
//   if (!series) return series.error();             // "Metric series result is incomplete", ...
//   auto frames = lumo::plugin::metric_series_frames(*series, query.metric);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "grafana/frame.h"
#include "plugin/query.h"
#include "zemtra/decode.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::plugin {

// Builder refusals.
inline constexpr std::string_view kMetricNameRequired = "A metric name is required";
inline constexpr std::string_view kMetricRangeEmpty = "Metric time range must be nonempty";
inline constexpr std::string_view kMetricIntervalTooSmall =
    "Metric interval must be at least one millisecond";
inline constexpr std::string_view kTooManyDimensions = "Too many metric dimensions";
inline constexpr std::string_view kLatestUnavailable =
    "Native latest-by-timestamp metric aggregation is not available";
inline constexpr std::string_view kRateUnavailable =
    "Native reset-aware counter rate aggregation is not available";
inline constexpr std::string_view kQuantileUnavailable =
    "Native histogram quantile aggregation is not available";
inline constexpr std::string_view kCountForLogVolume = "Count is available for log-volume queries";
inline constexpr std::string_view kBucketLimit =
    "Metric range exceeds the point limit; increase the interval";
// "Attribute {} has no native metric index field", the name quoted.
inline constexpr std::string_view kNoIndexFieldPrefix = "Attribute ";
inline constexpr std::string_view kNoIndexFieldSuffix = " has no native metric index field";

// Answer checks.
inline constexpr std::string_view kOmittedAggregatePrefix = "Zemtra omitted aggregate ";
inline constexpr std::string_view kNonBucketPrefix = "Zemtra returned a non-bucket aggregation for ";
inline constexpr std::string_view kNonScalarPrefix = "Zemtra returned a non-scalar aggregation for ";
inline constexpr std::string_view kMatchedMissing = "Zemtra omitted the matching document count";
inline constexpr std::string_view kSeriesIncomplete = "Metric series result is incomplete";
inline constexpr std::string_view kSeriesLimit = "Metric query exceeds the series limit";
inline constexpr std::string_view kDocumentCountOverflow = "Metric document count overflow";
inline constexpr std::string_view kGroupingOmitted =
    "Metric grouping omitted observations: a requested dimension is missing or the series limit "
    "was reached";
inline constexpr std::string_view kGroupKeyShape = "Unexpected metric group key shape";
inline constexpr std::string_view kInvalidGroupKey = "Invalid metric group key";
inline constexpr std::string_view kValueTypePrefix =
    "Native scalar aggregation cannot evaluate metric value type ";
inline constexpr std::string_view kTimeBucketsIncomplete = "Metric time buckets are incomplete";
inline constexpr std::string_view kTimeBucketKey = "Unexpected metric time bucket key";
inline constexpr std::string_view kTimeOverflow = "Metric time overflow";
inline constexpr std::string_view kDuplicateTimeBucket = "Duplicate native metric time bucket";
inline constexpr std::string_view kNonFiniteOrMissingValues =
    "Native numeric aggregation encountered non-finite or missing metric values";
inline constexpr std::string_view kScalarOmitted = "Zemtra omitted a scalar metric aggregate";
inline constexpr std::string_view kAggregateNotNumeric = "Zemtra metric aggregate is not numeric";
inline constexpr std::string_view kNonFiniteAggregate = "Non-finite metric aggregate";
inline constexpr std::string_view kPointLimit = "Metric query exceeds the point limit";

inline constexpr std::size_t kMaxMetricSeries = 1000;
inline constexpr std::uint64_t kMaxMetricPoints = 100'000;
inline constexpr std::size_t kMaxMetricFilters = 32;
inline constexpr std::size_t kMaxGroupDimensions = 16;

/// \brief The metric index field of a label name (for example service.name -> service_name),
/// or "Attribute \"<name>\" has no native metric index field".
lumo::expected<std::string, std::string> native_metric_field(std::string_view label);

/// \brief `name` between double quotes, with \" \\ \t \r \n escapes and any other
/// non-printable character as \u{hex} (the form of the dimension-map message).
std::string quote_dimension(std::string_view name);

/// \brief A built metric query and what reading its answer needs.
struct NativeMetricQuery {
  ::zemtra::v1::IndexQuery index_query;  // variant search: filter and aggregations only
  std::vector<std::string> label_names;  // one per position of the series group key
  bool ungrouped = false;                // no group-by: keyed by series_id, with resource labels
};

/// \brief Checks a metric target and builds its index query; the first failing check's
/// message. Pure. Times and the interval are nanoseconds; the store gets milliseconds,
/// rounded up.
lumo::expected<NativeMetricQuery, std::string> build_native_metric_query(const Query& query,
                                                                        std::uint64_t start_ns,
                                                                        std::uint64_t end_ns,
                                                                        std::uint64_t interval_ns);

struct MetricPoint {
  std::uint64_t time_ns = 0;
  double value = 0;
  bool operator==(const MetricPoint&) const = default;
};

/// \brief One series: its identity and one point per time bucket, ascending, times unique.
struct MetricSeries {
  std::map<std::string, std::string> labels;
  std::vector<MetricPoint> points;
};

/// \brief The series of a metric query's answer, in the store's series order, or the first
/// inconsistency found. Pure.
lumo::expected<std::vector<MetricSeries>, std::string> read_metric_series(
    const NativeMetricQuery& query, const ::zemtra::v1::QueryIndexResponse& response);

/// \brief The same reading of an answer kept as wire bytes, without building its message tree
/// (an answer whose fields the views cannot read as protobuf would is parsed first). Pure.
lumo::expected<std::vector<MetricSeries>, std::string> read_metric_series(
    const NativeMetricQuery& query,
    const lumo::zemtra::WireMessage<::zemtra::v1::QueryIndexResponse>& answer);

/// \brief One frame per series, named by the metric: "Time" and a float field named by the
/// metric that carries the series' labels. No metadata, no field configuration.
std::vector<grafana::Frame> metric_series_frames(const std::vector<MetricSeries>& series,
                                                 std::string_view metric);

}  // namespace lumo::plugin

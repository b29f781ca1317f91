// The metric answer reader: the store's aggregation answer to a built metric query
// (plugin/metric_request.h) checked to be complete and to add up, read into series and frames;
// anything else fails the target.
//
//   auto series = lumo::plugin::read_metric_series(plan, answer);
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
#include "plugin/metric_request.h"
#include "zemtra/decode.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::plugin {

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

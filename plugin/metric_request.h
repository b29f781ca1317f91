// The metric request builder: a metric target's label names checked against the dimension
// table (access/dimensions.h) and its index query built. A metric target never reads points: the
// store groups them into series (terms over the group key) and time buckets (a histogram over
// timestamp_ms) and returns one aggregate per bucket.
//
//   auto plan = lumo::plugin::build_native_metric_query(query, start_ns, end_ns, step_ns);
//   if (!plan) return plan.error();                 // "A metric name is required", ...
//   send(plan->index_query);                        // then plugin/metric_answer.h reads the answer
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/dimensions.h"
#include "base/expected.h"
#include "plugin/query.h"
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

inline constexpr std::size_t kMaxMetricSeries = 1000;
inline constexpr std::uint64_t kMaxMetricPoints = 100'000;
inline constexpr std::size_t kMaxMetricFilters = 32;
inline constexpr std::size_t kMaxGroupDimensions = 16;

/// \brief A field a series without group-by reports as a label: the builder asks for its top
/// value, the answer reader reads it back.
struct ResourceLabel {
  std::string_view child;
  std::string_view label;
};
/// The fields a series without group-by reports as labels (its top value of each), in table
/// order, each named by the field and labelled as the dimension table says.
inline constexpr auto kResourceLabels = [] {
  constexpr std::size_t n = static_cast<std::size_t>(std::count_if(
      access::kDimensions.begin(), access::kDimensions.end(),
      [](const access::Dimension& d) { return d.reported; }));
  std::array<ResourceLabel, n> out{};
  std::size_t i = 0;
  for (const access::Dimension& d : access::kDimensions) {
    if (d.reported) out[i++] = ResourceLabel{d.field, d.label};
  }
  return out;
}();

/// The group-key label that names a series' value type, and so the aggregate to read.
inline constexpr std::string_view kValueTypeLabel = "lumo.value.type";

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

}  // namespace lumo::plugin

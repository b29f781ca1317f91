// The data-query procedure: one connection per request, then every target in request order
// through the ordered checks and the dispatch by signal, trace id and operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/store_calls.h"
#include "access/profiling.h"
#include "base/expected.h"
#include "grafana/backend.h"
#include "plugin/query.h"

namespace lumo::plugin {

inline constexpr std::size_t kMaxTargets = 32;
inline constexpr std::string_view kTooManyTargets = "at most 32 query targets are permitted";
inline constexpr std::string_view kConnectionFailed =
    "Zemtra datasource connection failed; verify read-only credentials";
inline constexpr std::string_view kTimestampRange = "timestamp exceeds supported range";
inline constexpr std::string_view kBeforeEpoch = "out of range integral type conversion attempted";
inline constexpr std::string_view kRangeTooLong = "query range must be at most 31 days";
inline constexpr std::string_view kBadSignal = "signal must be metrics, logs or traces";
inline constexpr std::string_view kLogQueryFailed =
    "Zemtra log query failed; check indexed filters, range and permissions";
inline constexpr std::string_view kTraceQueryFailed =
    "Zemtra trace query failed: "
    "check filters; a trace ID requires no span filters and a sufficient limit (up to 1000)";
inline constexpr std::string_view kNativeQueryFailedPrefix = "Zemtra native metric query failed: ";
inline constexpr std::uint64_t kMaxRangeNs = 2'678'400ULL * 1'000'000'000ULL;

/// \brief A target's time range once it passed the checks: nanoseconds since the epoch.
struct TargetRange {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
};

/// \brief Epoch milliseconds to nanoseconds, with the two out-of-range messages.
lumo::expected<std::uint64_t, std::string> epoch_ms_to_ns(std::int64_t ms);

/// \brief The ordered target checks; the first failure's message, or the range.
lumo::expected<TargetRange, std::string> check_target(std::size_t target_count, bool connected,
                                                      const grafana::TimeRange& range,
                                                      Signal signal);

/// \brief Step for metrics and log volume, in nanoseconds.
std::uint64_t compute_step(std::int64_t max_data_points, std::int64_t interval_ms,
                           std::uint64_t start_ns, std::uint64_t end_ns);

/// \brief Everything the signal work of one target may read.
struct TargetInput {
  const grafana::DataQuery& target;
  const Query& query;
  TargetRange range;
  const access::StoreConnection& connection;
  const access::QueryContext& context;
};

/// \brief A failed target: the text the user sees and whose fault it was.
///
/// A bare text converts to a downstream failure: what the signal paths refuse is the user's
/// query or the store's answer (a limit, a missing member, an inconsistent count). Failures of
/// the plugin's own making name their source.
struct TargetFailure {
  TargetFailure(std::string text, grafana::ErrorSource from = grafana::ErrorSource::downstream)
      : message(std::move(text)), source(from) {}
  std::string message;
  grafana::ErrorSource source;
};

using TargetResult = lumo::expected<std::vector<grafana::Frame>, TargetFailure>;

/// \brief Whose fault a failure of the store client is: the plugin's when its own state refused
/// the work (ErrorKind::internal), downstream for everything the store, the network, the
/// credentials or the caller's input caused.
grafana::ErrorSource error_source_of(const access::Error& error);

/// \brief The target's failure with `text` in place of the store client's message (the fixed
/// texts of the log listing and the trace lookup), keeping the error's source.
TargetFailure worded_failure(std::string_view text, const access::Error& error);

/// \brief Runs one checked target by its signal (the dispatch order of the data procedure).
TargetResult dispatch_target(const TargetInput& in);

/// \brief The whole request: `connection` is the outcome of obtaining the datasource's
/// connection, `queries` the decoded targets in request order.
grafana::QueryDataResponse execute_request(
    const grafana::QueryDataRequest& request, const std::vector<Query>& queries,
    const lumo::expected<access::StoreConnection, access::Error>& connection);

}  // namespace lumo::plugin

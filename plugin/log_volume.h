// Log volume: how many log records match a log filter per time bucket, for the histogram
// above Grafana's log view. The store counts; no record is read.
//
//   auto query = lumo::plugin::build_log_volume_query(target, start_ns, end_ns, step_ns);
//   if (!query) return query.error();             // "invalid severity", ...
//   auto response = lumo::access::run_index_query(ctx, connection, "lumo_logs_v2",
//                                                 std::move(*query), "", 1);
//   auto frames = lumo::plugin::read_log_volume(*response);   // one frame "Log volume"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "plugin/query.h"
#include "plugin/signal_frames.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::plugin {

inline constexpr std::string_view kLogCountResultMissing = "log count result missing";
inline constexpr std::string_view kInvalidLogCountResult = "invalid log count result";
inline constexpr std::string_view kLogCountIncomplete = "log count results are incomplete";
inline constexpr std::string_view kInvalidLogTimeGroup = "invalid log time group";
inline constexpr std::string_view kInvalidLogTimestamp = "invalid log timestamp";
inline constexpr std::string_view kLogCountMissing = "log count missing";
inline constexpr std::string_view kInvalidLogCountMetric = "invalid log count metric";
inline constexpr std::string_view kLogCountValueMissing = "log count value missing";

/// \brief The log filter of the target over [start, end) in whole milliseconds (rounded
/// down), without sort, with one "volume" histogram over timestamp_ms every `interval_ns`
/// (in milliseconds, rounded up) counting records. Errors are the log filter's.
lumo::expected<zemtra::v1::IndexQuery, std::string> build_log_volume_query(
    const Query& query, std::uint64_t start_ns, std::uint64_t end_ns, std::uint64_t interval_ns);

/// \brief The "Log volume" frame (Time, Log count) of the answer, rows in the store's order.
lumo::expected<Frames, std::string> read_log_volume(const zemtra::v1::QueryIndexResponse& response);

}  // namespace lumo::plugin

// Trace search: the traces matching a span filter (and optionally a log severity) in a time
// range, as the "Traces" table, one row per trace. The store groups the spans by trace and
// computes each group's time span, span count, services and operations; no span is read.
//
//   auto query = lumo::plugin::build_trace_search(target, start_ms, end_ms);
//   if (!query) return query.error();      // "trace search limit must be 1..=1000", ...
//   auto response = lumo::access::run_index_query(ctx, connection, "lumo_spans_v2",
//                                                 std::move(*query), "", 1);
//   auto frames = lumo::plugin::trace_search_table(*response, target.limit);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "plugin/query.h"
#include "plugin/signal_frames.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::plugin {

inline constexpr std::string_view kTraceSearchPaged =
    "trace summary pagination is not available; narrow the search";
inline constexpr std::string_view kTraceSearchLimit = "trace search limit must be 1..=1000";
inline constexpr std::string_view kTraceSearchRange = "trace search time range must be nonempty";
inline constexpr std::string_view kTraceSearchLabels = "too many trace search labels";
inline constexpr std::string_view kTraceSearchLabel = "trace search label is not indexed";
inline constexpr std::string_view kTraceSearchSeverity = "invalid log severity";
inline constexpr std::string_view kTraceGroupsMissing = "trace groups missing";
inline constexpr std::string_view kTraceGroupsShape = "trace groups have wrong shape";
inline constexpr std::string_view kTraceSearchTooMany =
    "trace search exceeds requested limit; narrow the search or increase the limit up to 1000";
inline constexpr std::string_view kTraceGroupKeyShape = "trace group key has wrong shape";
inline constexpr std::string_view kTraceAggregateMissing = "trace aggregate missing";
inline constexpr std::string_view kTraceAggregateShape = "trace aggregate has wrong shape";
inline constexpr std::string_view kTraceAggregateValueMissing = "trace aggregate value missing";
inline constexpr std::string_view kTraceAggregateInvalid = "invalid trace aggregate value";
inline constexpr std::string_view kInvalidFirstSpan = "invalid first span timestamp";
inline constexpr std::string_view kFirstSpanRange = "first span timestamp outside Grafana range";
inline constexpr std::string_view kInvalidLastSpan = "invalid last span timestamp";
inline constexpr std::string_view kLastSpanRange = "last span timestamp outside Grafana range";
inline constexpr std::string_view kInvalidSpanCount = "invalid span count";
inline constexpr std::string_view kTraceDimensionLimit = "trace summary exceeds dimension limit";
inline constexpr std::string_view kTraceDimensionNotString = "trace dimension is not a string";

/// \brief The index query of a trace search: keyed filters "matching_spans" (and
/// "matching_logs" when a severity is given) and the "traces" terms aggregation of
/// `limit` + 1 groups with span_count, first, last, services and operations.
lumo::expected<zemtra::v1::IndexQuery, std::string> build_trace_search(const Query& query,
                                                                       std::int64_t start_ms,
                                                                       std::int64_t end_ms);

/// \brief The "Traces" table of the search's answer: TraceID, FirstSpan, LastSpan, SpanCount,
/// Services, Operations, one row per group in the store's order.
lumo::expected<Frames, std::string> trace_search_table(
    const zemtra::v1::QueryIndexResponse& response, std::uint64_t limit);

}  // namespace lumo::plugin

// The index-query runner every index query goes through, and metric discovery.
//
// `run_index_query` is the one road to the store's QueryIndex: it bounds each call by its own
// deadline (60 seconds) and records the "native_query" phase around it, so every path (metric
// queries, log volume, trace search, signal retrieval, discovery) is timed and limited alike.
//
//   lumo::access::QueryContext ctx;                 // or the target's query scope
//   v1::IndexQuery query;                           // built by the caller
//   auto response = lumo::access::run_index_query(ctx, connection, "lumo_logs_v2",
//                                                 std::move(query), "", 1);
//   if (!response) return lumo::zemtra::failure_summary(response.error());
//   // a store failure: "RPC Unavailable"; the runner's deadline: message "deadline has
//   // elapsed", summarised as "connection or query processing failed".
//
//   auto names = lumo::access::discover_values(ctx, connection, "metric_name", std::nullopt,
//                                              start_ns, end_ns, 2000);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/store_calls.h"
#include "access/profiling.h"
#include "base/expected.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::access {

/// \brief The index of metric points that metric queries and discovery read.
inline constexpr std::string_view kMetricPointsIndex = "lumo_metric_points_v3";

/// \brief The profiling phase around every index query.
inline constexpr std::string_view kNativeQueryPhase = "native_query";

/// \brief The runner's own time-out text (kind timeout, gRPC code DeadlineExceeded).
inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

/// \brief The runner's time-out Error ("deadline has elapsed"); retrievals that run out of
/// their own deadline fail with the same.
Error deadline_elapsed();

/// \brief The deadline of one index query in production.
inline constexpr std::chrono::milliseconds kIndexQueryTimeout{60'000};

/// \brief Environment variable that shortens the index-query deadline, in whole milliseconds,
/// so that tests of the time-out path need not wait a minute. Read once per process; absent,
/// empty, zero or not a plain decimal number means the production value.
inline constexpr const char* kIndexDeadlineEnv = "LUMO_TEST_INDEX_DEADLINE_MS";

/// \brief The deadline each index query gets: kIndexQueryTimeout unless the environment
/// variable above says otherwise (read on first use, then cached).
std::chrono::milliseconds index_query_timeout();

/// \brief One QueryIndex call on `index` with `query`, `page_token` and hit `limit`, tenant and
/// bucket from the connection, inside the "native_query" phase and bounded by
/// index_query_timeout().
///
/// Errors: the store call's error unchanged (a native_query Error for a failed call, the token
/// errors of the connection); on time-out a timeout Error whose message is "deadline has
/// elapsed" (the in-flight call is abandoned). The phase ends with "ok", "error" or "timeout".
lumo::expected<v1::QueryIndexResponse, Error> run_index_query(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    v1::IndexQuery query, std::string page_token, std::uint32_t limit);

/// \brief The same, with the caller's own time-out instead of index_query_timeout() (tests).
lumo::expected<v1::QueryIndexResponse, Error> run_index_query(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    v1::IndexQuery query, std::string page_token, std::uint32_t limit,
    std::chrono::milliseconds timeout);

/// \brief run_index_query with the answer kept as checked wire bytes (search_index_wire): the
/// same phase, deadline and errors, for readers of large answers that need no message tree.
lumo::expected<IndexAnswer, Error> run_index_query_wire(const QueryContext& ctx,
                                                        const StoreConnection& connection,
                                                        std::string_view index,
                                                        v1::IndexQuery query,
                                                        std::string page_token,
                                                        std::uint32_t limit);

inline constexpr std::string_view kInvalidDiscoveryBounds = "invalid discovery bounds";
inline constexpr std::string_view kDiscoveryResultMissing = "discovery result missing";
inline constexpr std::string_view kDiscoveryExceedsLimit = "discovery exceeds result limit";

/// \brief The most values one discovery returns, whatever the caller asks for.
inline constexpr std::uint64_t kMaxDiscoveryValues = 999;

/// \brief Distinct values of `field` in the metric point index within [start_ns, end_ns),
/// optionally only for one metric name; refuses rather than truncates past `limit`.
///
/// One facet query through run_index_query: time bounds rounded down to milliseconds, the
/// facet asked for min(limit, 999) + 1 values so a cut list can be told from a full one.
/// Values come in the store's order: a JSON string as its content, anything else as its
/// compact JSON text. Errors: "invalid discovery bounds" (limit 0, start after end) or the
/// builder's text (kind invalid_input, nothing sent), the runner's Error unchanged (store
/// failure, deadline), "discovery result missing", "discovery exceeds result limit", or the
/// JSON parser's message (kind status).
lumo::expected<std::vector<std::string>, Error> discover_values(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view field,
    std::optional<std::string_view> metric, std::uint64_t start_ns, std::uint64_t end_ns,
    std::uint64_t limit);

}  // namespace lumo::access

/*
 * Answers a data query request target by target, giving each ref id either frames or an error of
 * its own. execute_request runs each target in a query scope: check_target validates it and
 * converts its time range to nanoseconds, then dispatch_target picks the runner by signal. All
 * targets share the one connection result handed in, so a failed connection is reported on each of
 * them. A failed target does not stop the ones after it.
 */
#include "plugin/execute.h"

#include <limits>

#include "base/cancel.h"
#include "base/time_units.h"
#include "plugin/targets.h"
#include "zemtra/tls_settings.h"

namespace lumo::plugin {
namespace {

// Cap on the points compute_step divides a range into, however many the request asks for.
constexpr std::int64_t kMaxPoints = 10'000;

}  // namespace

// Only an internal error is laid to the plugin; every other kind counts as downstream.
grafana::ErrorSource error_source_of(const access::Error& error) {
  return error.kind == access::ErrorKind::internal ? grafana::ErrorSource::plugin
                                                   : grafana::ErrorSource::downstream;
}

// The user reads `text`; `error` supplies nothing but the source, so its own message is not passed
// on here.
TargetFailure worded_failure(std::string_view text, const access::Error& error) {
  return TargetFailure(std::string(text), error_source_of(error));
}

// The sign is tested after the multiplication, so a negative time too large for 64 bits gets the
// range text, while -1 ms gets the before-epoch text. Zero is accepted.
lumo::expected<std::uint64_t, std::string> epoch_ms_to_ns(std::int64_t ms) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(ms, static_cast<std::int64_t>(kNsPerMs), &ns)) {
    return lumo::unexpected(std::string(kTimestampRange));
  }
  if (ns < 0) return lumo::unexpected(std::string(kBeforeEpoch));
  return static_cast<std::uint64_t>(ns);
}

// The first check that fails decides the text, so their order matters. `target_count` is that of
// the whole request: one target too many refuses them all. execute_request recognises a missing
// connection by comparing the returned text with kConnectionFailed.
lumo::expected<TargetRange, std::string> check_target(std::size_t target_count, bool connected,
                                                      const grafana::TimeRange& range,
                                                      Signal signal) {
  if (target_count > kMaxTargets) return lumo::unexpected(std::string(kTooManyTargets));
  if (!connected) return lumo::unexpected(std::string(kConnectionFailed));
  auto start = epoch_ms_to_ns(range.from_ms);
  if (!start) return lumo::unexpected(start.error());
  auto end = epoch_ms_to_ns(range.to_ms);
  if (!end) return lumo::unexpected(end.error());
  // The order test must come first, since the unsigned subtraction would wrap for a reversed
  // range. Equal ends pass, and so does a range of exactly kMaxRangeNs.
  if (*end < *start || *end - *start > kMaxRangeNs) {
    return lumo::unexpected(std::string(kRangeTooLong));
  }
  if (signal == Signal::unknown) {
    return lumo::unexpected(std::string(kBadSignal));
  }
  return TargetRange{*start, *end};
}

// The step is the largest of three values: the range divided by the points, the requested
// interval, and one millisecond. For 10 s and 3 points the division gives 3,333,333,334 ns; an
// interval of 1,000 ms leaves that as it is, one of 5,000 ms raises it to 5,000,000,000 ns.
std::uint64_t compute_step(std::int64_t max_data_points, std::int64_t interval_ms,
                           std::uint64_t start_ns, std::uint64_t end_ns) {
  std::int64_t points = max_data_points < 1 ? 1 : (max_data_points > kMaxPoints ? kMaxPoints
                                                                                 : max_data_points);
  std::uint64_t span = end_ns >= start_ns ? end_ns - start_ns : 0;
  std::uint64_t p = static_cast<std::uint64_t>(points);
  // Rounded up, so that `points` steps cover the whole span; rounding down would need an extra
  // one.
  std::uint64_t step = span / p + (span % p != 0 ? 1 : 0);
  std::uint64_t interval_ns = 0;
  // The sign is tested before the cast, which would turn a negative interval into a huge one.
  if (interval_ms > 0 &&
      __builtin_mul_overflow(static_cast<std::uint64_t>(interval_ms), kNsPerMs, &interval_ns)) {
    // An interval too long for 64 bits becomes the largest step instead of wrapping to a small
    // one.
    interval_ns = std::numeric_limits<std::uint64_t>::max();
  }
  if (interval_ns > step) step = interval_ns;
  // Also keeps the step from being zero when the range is empty and no interval is given.
  if (step < kNsPerMs) step = kNsPerMs;
  return step;
}

TargetResult dispatch_target(const TargetInput& in) {
  const Query& q = in.query;
  // Only the log line and trace runners are passed these bounds; the metric and log volume runners
  // get a step instead.
  const auto start_ms = ms_floor(in.range.start_ns);
  const auto end_ms = ms_floor(in.range.end_ns);
  switch (q.signal) {
    case Signal::metrics: {
      const auto step = compute_step(in.target.max_data_points, in.target.interval_ms,
                                     in.range.start_ns, in.range.end_ns);
      return run_metric_target(in, step);
    }
    case Signal::logs:
      if (q.operation == Operation::count) {
        const auto step = compute_step(in.target.max_data_points, in.target.interval_ms,
                                       in.range.start_ns, in.range.end_ns);
        return run_log_volume_target(in, step);
      }
      return run_log_target(in, start_ms, end_ms);
    case Signal::traces:
      // The trace id's raw length decides: an id of blanks is still a lookup.
      if (!q.trace_id.empty()) return run_trace_lookup_target(in, start_ms, end_ms);
      return run_trace_search_target(in, start_ms, end_ms);
    case Signal::unknown:
      break;
  }
  // The target checks refuse an unknown signal before any dispatch.
  return lumo::unexpected(std::string(kBadSignal));
}

// `queries` runs parallel to request.queries: entry i is the decoded form of target i, so it must
// hold at least as many entries. Responses are added in request order.
grafana::QueryDataResponse execute_request(
    const grafana::QueryDataRequest& request, const std::vector<Query>& queries,
    const lumo::expected<access::StoreConnection, access::Error>& connection) {
  grafana::QueryDataResponse out;
  out.responses.reserve(request.queries.size());
  const std::size_t count = request.queries.size();
  for (std::size_t i = 0; i < count; ++i) {
    const grafana::DataQuery& target = request.queries[i];
    const Query& query = queries[i];
    grafana::DataResponse response = access::run_in_query_scope(
        [&](const access::QueryContext& ctx) -> grafana::DataResponse {
          auto phase = access::start_phase(ctx, "grafana_target");
          auto range = check_target(count, connection.has_value(), target.time_range, query.signal);
          // This value stands only when the target passes its checks but the call is already
          // cancelled; both branches below overwrite it.
          TargetResult result = lumo::unexpected(std::string(kCallCancelled));
          if (!range) {
            // Every check refuses the request or the user's settings, except a connection the
            // plugin's own cache could not hand out.
            result = lumo::unexpected(range.error());
            // Comparing the text matters: with too many targets the connection may be missing as
            // well, yet the target-count refusal must stay.
            if (!connection && range.error() == kConnectionFailed) {
              // Unusable TLS settings are named instead of the fixed connection text: only the
              // user can mend them, and the text names the setting, never its content.
              result = lumo::unexpected(
                  zemtra::is_tls_settings_error(connection.error())
                      ? TargetFailure(connection.error().message)
                      : worded_failure(kConnectionFailed, connection.error()));
            }
          } else if (!call_cancelled()) {  // once Grafana has given up, no target is started
            // Dereferencing the connection is valid here because check_target succeeds only when
            // it was told the connection exists.
            result = dispatch_target(TargetInput{target, query, *range, *connection, ctx});
          }
          grafana::DataResponse r;
          if (!result) {
            // The phase is left unfinished on purpose: dropping it records "interrupted".
            TargetFailure failure = std::move(result).error();
            r.error = std::move(failure.message);
            r.error_source = failure.source;
            // Every failure has this status, whatever its cause; error_source tells plugin and
            // downstream apart.
            r.status = 502;
            return r;
          }
          access::record_phase_event(phase, "end", "ok");
          access::finish_phase(phase);
          r.frames = std::move(*result);
          r.status = 200;
          return r;
        });
    out.responses.emplace_back(target.ref_id, std::move(response));
  }
  return out;
}

}  // namespace lumo::plugin

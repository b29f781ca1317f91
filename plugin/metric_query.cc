#include "plugin/metric_query.h"

#include <limits>

#include "access/index_query.h"
#include "base/call_memory.h"
#include "plugin/targets.h"
#include "zemtra/errors.h"

namespace lumo::plugin {
namespace {

// What a metric answer is expected to hold before it is read: what recent ones held.
RecentSize recent_answer_bytes{256u << 10};

// What a series' frame holds: a time and a value per point, and its labels.
std::size_t frame_bytes(const std::vector<MetricSeries>& series) {
  std::size_t bytes = 0;
  for (const MetricSeries& s : series) {
    bytes += s.points.size() * 2 * sizeof(std::int64_t);
    for (const auto& [name, value] : s.labels) bytes += name.size() + value.size();
  }
  return bytes;
}

}  // namespace

TargetResult run_metric_target(const TargetInput& in, std::uint64_t step_ns) {
  auto plan = build_native_metric_query(in.query, in.range.start_ns, in.range.end_ns, step_ns);
  if (!plan) return lumo::unexpected(std::move(plan).error());
  // Room for the answer in flight (the transport's received bytes and the answer kept to be
  // read in place) at the size recent answers had; what it brings is counted once it is in.
  ExpectedAnswer expected(recent_answer_bytes, 2);
  if (!expected) return lumo::unexpected(expected.refusal());
  auto response = access::run_index_query_wire(in.context, in.connection,
                                               access::kMetricPointsIndex,
                                               std::move(plan->index_query), std::string(), 1);
  if (!response) {
    return lumo::unexpected(std::string(kNativeQueryFailedPrefix) +
                            zemtra::failure_summary(response.error()));
  }
  const std::size_t answer = response->bytes().size();
  expected.arrived(answer);
  auto series = read_metric_series(*plan, *response);
  if (!series) return lumo::unexpected(std::move(series).error());
  // Until the answer is sent, the call keeps the frames: twice the series read from the answer
  // while both exist, once the frames alone.
  const std::size_t frames = frame_bytes(*series);
  expected.room().hold(answer + 2 * frames);
  expected.room().keep(frames);
  // Grafana's time column holds signed nanoseconds; a bucket past that range could only be
  // shown at a wrapped, wrong time.
  for (const MetricSeries& s : *series) {
    if (!s.points.empty() &&
        s.points.back().time_ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return lumo::unexpected(std::string(kTimeOverflow));
    }
  }
  return metric_series_frames(*series, in.query.metric);
}

}  // namespace lumo::plugin

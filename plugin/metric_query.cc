#include "plugin/metric_query.h"

#include <limits>

#include "access/index_query.h"
#include "plugin/targets.h"
#include "zemtra/errors.h"

namespace lumo::plugin {

TargetResult run_metric_target(const TargetInput& in, std::uint64_t step_ns) {
  auto plan = build_native_metric_query(in.query, in.range.start_ns, in.range.end_ns, step_ns);
  if (!plan) return lumo::unexpected(std::move(plan).error());
  auto response = access::run_index_query_wire(in.context, in.connection,
                                               access::kMetricPointsIndex,
                                               std::move(plan->index_query), std::string(), 1);
  if (!response) {
    return lumo::unexpected(std::string(kNativeQueryFailedPrefix) +
                            zemtra::failure_summary(response.error()));
  }
  auto series = read_metric_series(*plan, *response);
  if (!series) return lumo::unexpected(std::move(series).error());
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

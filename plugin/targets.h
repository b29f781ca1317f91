// The signal work of one checked target, one function per kind of target. Each lives in the
// source unit of its frames (metric_query, log_volume, signal_frames, trace_search) and
// returns the target's frames or the message the user sees.
#pragma once

#include <cstdint>

#include "plugin/execute.h"

namespace lumo::plugin {

/// metrics: build the native metric query, run it on lumo_metric_points_v3, one frame per series.
TargetResult run_metric_target(const TargetInput& in, std::uint64_t step_ns);
/// logs with operation count: the "Log volume" histogram frame.
TargetResult run_log_volume_target(const TargetInput& in, std::uint64_t step_ns);
/// logs otherwise: one page of log records as the "Logs" frame.
TargetResult run_log_target(const TargetInput& in, std::uint64_t start_ms, std::uint64_t end_ms);
/// traces with a trace id: every span of the trace as the "Trace" frame.
TargetResult run_trace_lookup_target(const TargetInput& in, std::uint64_t start_ms,
                                     std::uint64_t end_ms);
/// traces without a trace id: the "Traces" table of matching traces.
TargetResult run_trace_search_target(const TargetInput& in, std::uint64_t start_ms,
                                     std::uint64_t end_ms);

}  // namespace lumo::plugin

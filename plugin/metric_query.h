// Native metric targets: the request built (plugin/metric_request.h), sent to the metric index
// as wire bytes, and its answer read into frames (plugin/metric_answer.h).
//
//   auto plan = lumo::plugin::build_native_metric_query(query, start_ns, end_ns, step_ns);
//   if (!plan) return plan.error();                 // "A metric name is required", ...
//   auto response = lumo::access::run_index_query_wire(ctx, connection,
//                                                      lumo::access::kMetricPointsIndex,
//                                                      plan->index_query, "", 1);
//   auto series = lumo::plugin::read_metric_series(*plan, *response);
//   if (!series) return series.error();             // "Metric series result is incomplete", ...
//   auto frames = lumo::plugin::metric_series_frames(*series, query.metric);
#pragma once

#include "plugin/metric_answer.h"
#include "plugin/metric_request.h"

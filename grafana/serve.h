// Serving a Backend to Grafana: the start-up checks, the listener, the handshake line, the
// gRPC services (pluginv2 data, diagnostics and resource; health; the process controller) and
// the stop paths (controller Shutdown, SIGTERM). Each call of the plugin's services passes a
// CallGate and runs with its cancellation installed (base/cancel.h); a stop cancels every call
// still running, so the process exits promptly even while store calls hang. Data and resource
// calls share one gate and the answer budget (grafana/answer_budget.h), whose bytes a call
// keeps until its answer is sent; health checks and metrics collection have a small gate of
// their own, so that Save & test answers while data queries fill theirs. Both gates share
// their places out by data source (organisation id and uid), so one stalled store cannot
// take every place.
//
//   int main() {
//     MySource source;
//     return lumo::grafana::serve_plugin(source, {.after_handshake = [] { /* telemetry */ }});
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "grafana/backend.h"
#include "grafana/call_gate.h"

namespace lumo::grafana {

struct ServeOptions {
  /// Runs once the handshake line is out and before the process waits for its stop; calls
  /// that arrive meanwhile wait for it to finish.
  std::function<void()> after_handshake;
  /// Data and resource calls worked on at once, and those that may wait (see CallGate).
  CallGate::Limits limits{};
  /// The lane of CheckHealth and CollectMetrics, which need not wait behind data calls: a
  /// call takes one of its places when one is free for its data source, and otherwise queues
  /// for the data gate's places like a data call, so the lane refuses nothing that the data
  /// gate would admit. Its share keeps one data source's hung checks from filling it.
  CallGate::Limits health_limits{
      .running = 8, .waiting = 0, .datasource_running = 2, .datasource_in_flight = 2};
  /// Bytes that data and resource calls may hold at once; 0 means the environment's
  /// (answer_budget_limits_from_env()).
  std::size_t answer_budget_bytes = 0;
  /// How long a call may wait for room in that budget before it fails (0: not at all); none
  /// means the environment's.
  std::optional<std::chrono::milliseconds> answer_budget_wait;
  /// Runs on the thread of the last call to finish when no call is left.
  std::function<void()> on_idle;
  /// The largest request message accepted; a larger one is refused by the transport with
  /// RESOURCE_EXHAUSTED before it is read into memory.
  std::size_t max_request_bytes = 64 * 1024 * 1024;
  /// Let the transport library write its own log lines to standard error.
  bool transport_logs = false;
};

/// \brief Serves until Grafana stops the plugin. Returns the process exit status: 0 after a
/// normal stop, 1 when the process is not started as a data-source plugin, a setting of its
/// environment is invalid, or it cannot serve.
int serve_plugin(Backend& backend, const ServeOptions& options);

}  // namespace lumo::grafana

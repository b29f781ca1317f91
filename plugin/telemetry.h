// Self-observability set-up: decides once at start-up whether profiling is on and, if so,
// installs the process-wide event pipeline that the phase API writes into:
//
//   - one line per profiling event on standard error (never standard output: that stream
//     carries the handshake line Grafana reads);
//   - when an OTLP endpoint variable is present, spans and span events exported over
//     OTLP/HTTP by a batch processor, and the phase metrics exported by a periodic reader.
//
// Only spans and events whose target is exactly "lumo_profile" pass any of these layers.
//
//   int main() {
//     ... write the handshake line ...
//     auto telemetry = lumo::plugin::init_telemetry();   // null when profiling is off
//     ... serve ...
//     if (telemetry) telemetry->shutdown(std::chrono::seconds(5));
//   }
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "access/profiling.h"
#include "plugin/otlp/env.h"

namespace lumo::otlp {
class TracerProvider;
class MeterProvider;
}  // namespace lumo::otlp

namespace lumo::plugin {

/// \brief The live telemetry pipeline; kept for the life of the process.
class Telemetry {
 public:
  Telemetry(std::shared_ptr<otlp::TracerProvider> tracer, std::shared_ptr<otlp::MeterProvider> meter);
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  bool trace_export() const { return tracer_ != nullptr; }
  bool metric_export() const { return meter_ != nullptr; }
  const std::shared_ptr<otlp::TracerProvider>& tracer_provider() const { return tracer_; }
  const std::shared_ptr<otlp::MeterProvider>& meter_provider() const { return meter_; }

  /// \brief Exports what is still queued (spans, then a last metrics collection) and stops the
  /// background workers. Returns within `timeout` even when the collector does not answer;
  /// later calls do nothing.
  void shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::shared_ptr<otlp::TracerProvider> tracer_;
  std::shared_ptr<otlp::MeterProvider> meter_;
  std::atomic<bool> shut_down_{false};
};

/// \brief The pieces `init_telemetry` installs, built but not yet installed.
struct TelemetryPipeline {
  std::shared_ptr<Telemetry> telemetry;
  std::shared_ptr<access::Subscriber> subscriber;
};

/// \brief Builds the pipeline from `env`, writing its lines to `stderr_fd`. Profiling is
/// assumed on; `LUMO_PROFILE` is not consulted here.
TelemetryPipeline build_telemetry(const otlp::EnvLookup& env, int stderr_fd);

/// \brief Reads the environment; when LUMO_PROFILE is exactly "1" installs the pipeline as
/// the process-wide subscriber and emits "Lumo profiling enabled". Null when profiling is off.
/// Never fails: a signal whose exporter cannot be built is simply not exported.
std::shared_ptr<Telemetry> init_telemetry();

}  // namespace lumo::plugin

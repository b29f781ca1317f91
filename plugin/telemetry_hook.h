// Start-up and shutdown of the plugin's own telemetry, kept apart from main so that the
// executable builds whether or not the exporter is compiled in.
#pragma once

#include <memory>

namespace lumo::plugin {

class TelemetryHook {
 public:
  TelemetryHook();
  ~TelemetryHook();
  void start();
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumo::plugin

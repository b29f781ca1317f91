// Serving a Backend to Grafana: the start-up checks, the listener, the handshake line, the
// gRPC services (pluginv2 data, diagnostics and resource; health; the process controller) and
// the stop paths (controller Shutdown, SIGTERM).
//
//   int main() {
//     MySource source;
//     return lumo::grafana::serve_plugin(source, {.after_handshake = [] { /* telemetry */ }});
//   }
#pragma once

#include <functional>

#include "grafana/backend.h"

namespace lumo::grafana {

struct ServeOptions {
  /// Runs once the handshake line is out and before the process waits for its stop.
  std::function<void()> after_handshake;
};

/// \brief Serves until Grafana stops the plugin. Returns the process exit status: 0 after a
/// normal stop, 1 when the process is not started as a data-source plugin or cannot serve.
int serve_plugin(Backend& backend, const ServeOptions& options);

}  // namespace lumo::grafana

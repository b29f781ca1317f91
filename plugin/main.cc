// The executable Grafana starts: wires the data source to the plugin protocol.
#include <memory>

#include "grafana/serve.h"
#include "plugin/datasource.h"
#include "plugin/telemetry_hook.h"

int main() {
  auto cache = std::make_shared<lumo::plugin::StoreCache>(lumo::plugin::store_opener());
  lumo::plugin::DatasourcePlugin plugin(cache);
  lumo::plugin::TelemetryHook telemetry;
  int status = lumo::grafana::serve_plugin(plugin, {.after_handshake = [&] { telemetry.start(); }});
  telemetry.stop();
  return status;
}

// The executable Grafana starts: wires the data source to the plugin protocol.
#include <chrono>
#include <memory>

#include "grafana/serve.h"
#include "plugin/datasource.h"
#include "plugin/telemetry.h"

int main() {
  auto cache = std::make_shared<lumo::plugin::StoreCache>(lumo::plugin::store_opener());
  lumo::plugin::DatasourcePlugin plugin(cache);
  std::shared_ptr<lumo::plugin::Telemetry> telemetry;
  // Telemetry starts once the handshake line is out, so nothing it does can delay or precede
  // the line Grafana waits for.
  int status = lumo::grafana::serve_plugin(
      plugin, {.after_handshake = [&] { telemetry = lumo::plugin::init_telemetry(); }});
  // Grafana kills a plugin that has not exited two seconds after Shutdown.
  if (telemetry) telemetry->shutdown(std::chrono::milliseconds(1200));
  return status;
}

// The executable Grafana starts: wires the data source to the plugin protocol.
#include <chrono>
#include <memory>

#include "access/profiling.h"
#include "grafana/serve.h"
#include "plugin/datasource.h"
#include "plugin/memory.h"
#include "plugin/telemetry.h"

int main() {
  lumo::plugin::map_large_blocks_separately();
  auto cache = std::make_shared<lumo::plugin::StoreCache>(lumo::plugin::store_opener());
  lumo::plugin::DatasourcePlugin plugin(cache);
  std::shared_ptr<lumo::plugin::Telemetry> telemetry;
  lumo::plugin::MemoryReturner memory;
  // Telemetry starts once the handshake line is out, so nothing it does can delay or precede
  // the line Grafana waits for. The transport's own log lines are wanted only while profiling.
  int status = lumo::grafana::serve_plugin(
      plugin, {.after_handshake = [&] { telemetry = lumo::plugin::init_telemetry(); },
               .on_idle = [&] { memory.idle(); },
               .transport_logs = lumo::access::profiling_enabled()});
  // Grafana kills a plugin that has not exited two seconds after Shutdown.
  if (telemetry) telemetry->shutdown(std::chrono::milliseconds(1200));
  return status;
}

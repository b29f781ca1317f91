// lumo-host: starts the plugin executable exactly as Grafana does, sends one call built from
// flags or a request file, prints the answer as readable tables (or JSON with --json), and
// stops the plugin through its controller.
//
//   lumo-host --endpoint http://127.0.0.1:7070 --tenant t --client-id demo
//             --client-secret-env DEMO_SECRET query --query '{"signal":"logs"}' --from now-1h
//   (one command line)
//   lumo-host ... health
//   lumo-host ... resource --path metrics
//   lumo-host ... diagnose        (runs the plugin's steps itself and names the one that fails)
//
// Exit status: 0 when the call succeeded (a healthy check, every target answered), 1 when it
// failed (an unhealthy check, a failed target, a refused call, a failed diagnosis step), 2 for
// a bad command line.
#include <iostream>
#include <string>

#include "pluginv2/backend.pb.h"
#include "tools/lumo_host_commands.h"
#include "tools/lumo_host_flags.h"
#include "tools/lumo_host_request.h"
#include "tools/plugin_process.h"

namespace host = lumo::tools::host;

int main(int argc, char** argv) {
  host::Options o = host::parse_args(argc, argv);
  if (o.command == "diagnose") return host::run_diagnose(o);
  pluginv2::QueryDataRequest query;
  if (o.command == "query") query = host::build_query(o);
  lumo::tools::StartOptions start;
  start.stderr_path = o.stderr_path;
  auto plugin = lumo::tools::PluginProcess::start(o.plugin, start);
  if (!plugin) {
    std::cerr << "lumo-host: cannot start " << o.plugin << ": " << plugin.error() << "\n";
    return 1;
  }
  int rc = 0;
  if (o.command == "query") rc = host::run_query(o, query, **plugin);
  else if (o.command == "health") rc = host::run_health(o, **plugin);
  else if (o.command == "collect-metrics") rc = host::run_collect_metrics(o, **plugin);
  else if (o.command == "resource") rc = host::run_resource(o, **plugin);
  else host::usage("unknown command " + o.command);
  int status = (*plugin)->stop();
  if (status != 0) {
    std::cerr << "lumo-host: plugin exited with status " << status << "\n";
    if (rc == 0) rc = 1;
  }
  return rc;
}

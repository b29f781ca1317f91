// lumo-host's commands: each sends its one call to a started plugin and prints the answer as
// readable tables or, with --json, as one JSON object. Each returns the exit status: 0 when
// the call succeeded, 1 when it failed. diagnose starts no plugin: it runs the plugin's steps
// itself.
//
//   auto plugin = lumo::tools::PluginProcess::start(options.plugin, {});
//   int rc = lumo::tools::host::run_health(options, **plugin);
#pragma once

#include "pluginv2/backend.pb.h"
#include "tools/lumo_host_flags.h"
#include "tools/plugin_process.h"

namespace lumo::tools::host {

int run_query(const Options& o, const pluginv2::QueryDataRequest& req, lumo::tools::PluginProcess& p);
int run_health(const Options& o, lumo::tools::PluginProcess& p);
int run_collect_metrics(const Options& o, lumo::tools::PluginProcess& p);
int run_resource(const Options& o, lumo::tools::PluginProcess& p);

// diagnose reads the settings as the plugin decodes them, so that --settings and the flags
// mean what they mean to the plugin.
int run_diagnose(const Options& o);

}  // namespace lumo::tools::host

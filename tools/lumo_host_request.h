// What lumo-host sends, built from its command line: the data source of the plugin context
// (settings JSON and secure values from the flags) and the whole QueryDataRequest, from
// --query flags or a request file.
//
//   pluginv2::CheckHealthRequest req;
//   lumo::tools::host::fill_context(options, req.mutable_plugincontext());
//   pluginv2::QueryDataRequest query = lumo::tools::host::build_query(options);
#pragma once

#include "pluginv2/backend.pb.h"
#include "tools/lumo_host_flags.h"
#include "tools/query_request.h"

namespace lumo::tools::host {

// The data source the flags describe, as Grafana would send it.
lumo::tools::Datasource datasource_of(const Options& o);

// The plugin context of every call: the flags' data source, or only the org with --no-datasource.
void fill_context(const Options& o, pluginv2::PluginContext* ctx);

// Builds the whole request before any plugin starts, so that a bad request file or time is a
// usage error and no half-started call.
pluginv2::QueryDataRequest build_query(const Options& o0);

}  // namespace lumo::tools::host

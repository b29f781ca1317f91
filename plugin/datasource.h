// plugin/: the executable Grafana starts and the data source it serves. main (wiring only),
// settings and the connection cache, the query model and its execution, the health check, the
// resource routes, each signal's frame builders (metric_query, signal_frames and signal_json,
// trace_search, log_volume), and telemetry with its OTLP exporter (otlp/). It may use every room
// below it (access/, zemtra/, grafana/, json/, base/); none of them includes it, and it knows
// nothing of emulator/ or tools/, which drive it from outside.
//
// DatasourcePlugin: the one service object behind the data, diagnostics and resource calls.
// Copies share the connection cache.
#pragma once

#include <memory>
#include <string>

#include "access/store_calls.h"
#include "grafana/backend.h"
#include "plugin/connection_cache.h"
#include "plugin/settings.h"

namespace lumo::plugin {

using StoreCache = ConnectionCache<access::StoreConnection>;

/// \brief Opens store connections through the access facade.
StoreCache::Opener store_opener();

class DatasourcePlugin : public grafana::Backend {
 public:
  explicit DatasourcePlugin(std::shared_ptr<StoreCache> cache) : cache_(std::move(cache)) {}

  lumo::expected<grafana::QueryDataResponse, grafana::CallError> query_data(
      const grafana::QueryDataRequest& req) override;
  lumo::expected<grafana::CheckHealthResult, grafana::CallError> check_health(
      const grafana::CheckHealthRequest& req) override;
  lumo::expected<grafana::CallResourceResponse, grafana::CallError> call_resource(
      const grafana::CallResourceRequest& req) override;

 private:
  /// The datasource's settings decoded as the request is converted; absent settings stay
  /// absent so that the cache reports them.
  lumo::expected<Settings, grafana::CallError> settings_of(const grafana::PluginContext& ctx) const;
  lumo::expected<access::StoreConnection, access::Error> connection_for(
      const grafana::PluginContext& ctx, const Settings& settings);

  std::shared_ptr<StoreCache> cache_;
};

}  // namespace lumo::plugin

/*
 * Turns Grafana's data, health and resource calls into decoded settings, a store connection and a
 * call to the code that does the work. Settings come first, and a failure to decode them ends the
 * call with an invalid-argument error. A failed connection is instead passed on as a value, so
 * that the query and health code can word it in their own answers. The connection cache is the
 * state these calls share.
 */
#include "plugin/datasource.h"

#include <vector>

#include "access/profiling.h"
#include "plugin/execute.h"
#include "plugin/health.h"
#include "plugin/query.h"
#include "plugin/resources.h"
#include "zemtra/token_shelf.h"

namespace lumo::plugin {

StoreCache::Opener store_opener() {
  // Tokens outlive the connections that obtained them: a datasource evicted from the cache
  // and opened again, or another datasource of the same store identity, reuses a valid token.
  auto shelf = std::make_shared<zemtra::TokenShelf>();
  // The lambda owns a share of the shelf, so the shelf lives as long as some copy of the opener
  // does.
  return [shelf](const Fingerprint& fp) {
    zemtra::ConnectionOptions options;
    zemtra::StoreConfig config{fp.endpoint,  fp.tenant,        fp.bucket,
                               fp.client_id, fp.client_secret, fp.tls};
    // The shelf has to read config before the next line moves it away.
    options.tokens = shelf->for_identity(config);
    return access::connect_store(std::move(config), std::move(options));
  };
}

lumo::expected<Settings, grafana::CallError> DatasourcePlugin::settings_of(
    const grafana::PluginContext& ctx) const {
  if (!ctx.datasource) return Settings{};
  auto s = decode_settings(ctx.datasource->json_data);
  if (!s) return lumo::unexpected(grafana::CallError::invalid_argument(s.error()));
  return *s;
}

lumo::expected<access::StoreConnection, access::Error> DatasourcePlugin::connection_for(
    const grafana::PluginContext& ctx, const Settings& settings) {
  return cache_->get_connection(ctx, settings);
}

lumo::expected<grafana::QueryDataResponse, grafana::CallError> DatasourcePlugin::query_data(
    const grafana::QueryDataRequest& req) {
  // Everything Grafana sent is decoded before any target runs: one bad target refuses the
  // whole call, as the host expects of a conversion failure.
  auto settings = settings_of(req.plugin_context);
  if (!settings) return lumo::unexpected(settings.error());
  std::vector<Query> queries;
  queries.reserve(req.queries.size());
  for (const auto& target : req.queries) {
    auto q = decode_query(target.json);
    if (!q) return lumo::unexpected(grafana::CallError::invalid_argument(q.error()));
    // Queries keep the order of the targets with none skipped, because execute_request pairs the
    // two lists by index.
    queries.push_back(std::move(*q));
  }

  const access::QueryContext no_scope;
  // Connecting happens once per request, before a target has its own scope, hence the empty
  // context. The phase is finished on failure too, with "error" as its outcome.
  auto phase = access::start_phase(no_scope, "datasource_connect");
  auto connection = connection_for(req.plugin_context, *settings);
  access::record_phase_event(phase, "end", connection ? "ok" : "error");
  access::finish_phase(phase);

  return execute_request(req, queries, connection);
}

lumo::expected<grafana::CheckHealthResult, grafana::CallError> DatasourcePlugin::check_health(
    const grafana::CheckHealthRequest& req) {
  auto settings = settings_of(req.plugin_context);
  if (!settings) return lumo::unexpected(settings.error());
  return run_health_check(connection_for(req.plugin_context, *settings));
}

lumo::expected<grafana::CallResourceResponse, grafana::CallError> DatasourcePlugin::call_resource(
    const grafana::CallResourceRequest& req) {
  auto settings = settings_of(req.plugin_context);
  if (!settings) return lumo::unexpected(settings.error());
  // The connection is handed over as a callable, so it is obtained only if route_resource asks for
  // it. The lambda borrows req and settings and must not outlive this call.
  return route_resource(req, [&] { return connection_for(req.plugin_context, *settings); });
}

}  // namespace lumo::plugin

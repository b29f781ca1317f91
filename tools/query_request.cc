/*
 * Turns plain data-source and target structs into the protobuf messages of a query call. A request
 * gets its plugin context first and then one query per target, in the order given; the same pieces
 * can be called singly to build other requests.
 */
#include "tools/query_request.h"

namespace lumo::tools {

void fill_context(pluginv2::PluginContext* ctx, std::int64_t org_id) {
  ctx->set_orgid(org_id);
  ctx->set_pluginid(kPluginId);
}

void fill_context(pluginv2::PluginContext* ctx, const Datasource& datasource) {
  // The organisation and plugin id come from the other overload, so calls with and without a data
  // source identify the plugin alike.
  fill_context(ctx, datasource.org_id);
  auto* ds = ctx->mutable_datasourceinstancesettings();
  ds->set_uid(datasource.uid);
  if (!datasource.name.empty()) ds->set_name(datasource.name);
  ds->set_jsondata(datasource.json_data);
  ds->set_lastupdatedms(datasource.last_updated_ms);
  for (const auto& [key, value] : datasource.secure) {
    (*ds->mutable_decryptedsecurejsondata())[key] = value;
  }
}

pluginv2::DataQuery* add_target(pluginv2::QueryDataRequest* request, const Target& target) {
  auto* q = request->add_queries();
  q->set_refid(target.ref_id);
  q->set_json(target.json);
  q->set_maxdatapoints(target.max_data_points);
  q->set_intervalms(target.interval_ms);
  q->mutable_timerange()->set_fromepochms(target.from_ms);
  q->mutable_timerange()->set_toepochms(target.to_ms);
  // The request owns the returned query; the pointer lets a caller adjust it further and must not
  // outlive the request.
  return q;
}

pluginv2::QueryDataRequest query_request(const Datasource& datasource,
                                         const std::vector<Target>& targets) {
  pluginv2::QueryDataRequest req;
  fill_context(req.mutable_plugincontext(), datasource);
  for (const Target& t : targets) add_target(&req, t);
  return req;
}

}  // namespace lumo::tools

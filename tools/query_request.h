// The QueryDataRequest Grafana sends, built from a data source and its query targets: one
// builder for lumo-host, the tests and the benchmarks, so that they all send what Grafana sends.
//
//   lumo::tools::Datasource ds;
//   ds.json_data = R"({"endpoint":"http://127.0.0.1:7070","tenant":"demo","bucket":"telemetry"})";
//   ds.secure = {{"clientId", "grafana"}, {"clientSecret", secret}};
//   lumo::tools::Target target;
//   target.json = R"({"signal":"logs"})";
//   target.from_ms = from;
//   target.to_ms = to;
//   pluginv2::QueryDataRequest req = lumo::tools::query_request(ds, {target});
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pluginv2/backend.pb.h"

namespace lumo::tools {

inline constexpr const char* kPluginId = "lumo-zemtra-datasource";

/// \brief One configured data-source instance, as Grafana passes it with every call.
struct Datasource {
  std::int64_t org_id = 1;
  std::string uid = "ds";
  std::string name = "Zemtra";  // empty: not sent
  std::int64_t last_updated_ms = 1;
  std::string json_data;                     // jsonData
  std::map<std::string, std::string> secure;  // decryptedSecureJsonData
};

/// \brief One query target.
struct Target {
  std::string ref_id = "A";
  std::string json;  // the target's JSON, as the query editor wrote it
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::int64_t max_data_points = 100;
  std::int64_t interval_ms = 1000;
};

/// \brief Fills `ctx` as Grafana does for a call about one data source.
void fill_context(pluginv2::PluginContext* ctx, const Datasource& datasource);

/// \brief Fills `ctx` as Grafana does for a call of organisation `org_id` without a data source.
void fill_context(pluginv2::PluginContext* ctx, std::int64_t org_id);

/// \brief Appends `target` to the request's queries.
pluginv2::DataQuery* add_target(pluginv2::QueryDataRequest* request, const Target& target);

/// \brief A whole request: the data source's context and the targets in the given order.
pluginv2::QueryDataRequest query_request(const Datasource& datasource,
                                         const std::vector<Target>& targets);

}  // namespace lumo::tools

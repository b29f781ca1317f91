// Shared set-up of the integration tests: the real plugin executable started as Grafana does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pluginv2/backend.grpc.pb.h"
#include "tools/plugin_process.h"

namespace lumo::testing {

inline std::string plugin_path() { return LUMO_PLUGIN_EXECUTABLE; }

// A failed start is recorded as a non-fatal failure with the plugin's error, and null comes back.
// The test goes on running, so callers check the pointer with ASSERT_TRUE before they use it.
inline std::unique_ptr<tools::PluginProcess> start_plugin(tools::StartOptions options = {}) {
  auto p = tools::PluginProcess::start(plugin_path(), options);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

/// A datasource context as Grafana fills it for one configured instance.
inline void fill_datasource(pluginv2::PluginContext* ctx, const std::string& json_data,
                            const std::string& client_id = "id",
                            const std::string& client_secret = "secret",
                            std::int64_t org = 1, const std::string& uid = "ds",
                            std::int64_t last_updated = 1) {
  ctx->set_orgid(org);
  ctx->set_pluginid("lumo-zemtra-datasource");
  auto* ds = ctx->mutable_datasourceinstancesettings();
  ds->set_uid(uid);
  ds->set_name("Zemtra");
  ds->set_jsondata(json_data);
  ds->set_lastupdatedms(last_updated);
  // An empty credential leaves its key out of the map instead of storing an empty value, so a
  // caller passes "" to describe a datasource where that secret was not entered.
  if (!client_id.empty()) (*ds->mutable_decryptedsecurejsondata())["clientId"] = client_id;
  if (!client_secret.empty()) {
    (*ds->mutable_decryptedsecurejsondata())["clientSecret"] = client_secret;
  }
}

// The returned pointer refers to an element owned by req, so a test may adjust the query further
// but must not delete it or use it after the request is gone.
inline pluginv2::DataQuery* add_target(pluginv2::QueryDataRequest* req, const std::string& ref,
                                       const std::string& json, std::int64_t from_ms,
                                       std::int64_t to_ms) {
  auto* q = req->add_queries();
  q->set_refid(ref);
  q->set_json(json);
  q->set_maxdatapoints(100);
  q->set_intervalms(1000);
  // Both ends of the range are milliseconds since the epoch.
  q->mutable_timerange()->set_fromepochms(from_ms);
  q->mutable_timerange()->set_toepochms(to_ms);
  return q;
}

}  // namespace lumo::testing

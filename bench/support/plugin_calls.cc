#include "bench/support/plugin_calls.h"

namespace lumo::bench {

void fill_datasource(pluginv2::PluginContext* ctx, const StoreSettings& store,
                     const std::string& uid) {
  ctx->set_orgid(1);
  ctx->set_pluginid("lumo-zemtra-datasource");
  auto* ds = ctx->mutable_datasourceinstancesettings();
  ds->set_uid(uid);
  ds->set_jsondata(R"({"endpoint":")" + store.endpoint + R"(","tenant":")" + store.tenant +
                   R"(","bucket":")" + store.bucket + R"("})");
  ds->set_lastupdatedms(1);
  (*ds->mutable_decryptedsecurejsondata())["clientId"] = store.client_id;
  (*ds->mutable_decryptedsecurejsondata())["clientSecret"] = store.client_secret;
}

lumo::expected<pluginv2::QueryDataResponse, std::string> call_query_data(
    pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
    std::chrono::milliseconds limit) {
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + limit);
  call.set_wait_for_ready(true);
  pluginv2::QueryDataResponse response;
  auto status = stub.QueryData(&call, request, &response);
  if (!status.ok()) return lumo::unexpected("QueryData: " + status.error_message());
  return response;
}

}  // namespace lumo::bench

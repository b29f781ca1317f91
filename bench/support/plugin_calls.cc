/*
 * Builds the data-source settings that go into a request, and makes one blocking QueryData call
 * with a deadline.
 */
#include "bench/support/plugin_calls.h"

namespace lumo::bench {

tools::Datasource StoreSettings::datasource(const std::string& uid) const {
  tools::Datasource ds;
  ds.uid = uid;
  ds.name.clear();
  // The texts are pasted in as they stand, so they must need no JSON escaping.
  ds.json_data = R"({"endpoint":")" + endpoint + R"(","tenant":")" + tenant +
                 R"(","bucket":")" + bucket + R"("})";
  ds.secure = {{"clientId", client_id}, {"clientSecret", client_secret}};
  return ds;
}

lumo::expected<pluginv2::QueryDataResponse, std::string> call_query_data(
    pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
    std::chrono::milliseconds limit) {
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + limit);
  // Waits for a channel that is still connecting instead of failing at once; the deadline above
  // bounds that wait too.
  call.set_wait_for_ready(true);
  pluginv2::QueryDataResponse response;
  auto status = stub.QueryData(&call, request, &response);
  if (!status.ok()) return lumo::unexpected("QueryData: " + status.error_message());
  return response;
}

}  // namespace lumo::bench

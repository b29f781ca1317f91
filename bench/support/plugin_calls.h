// What the end-to-end benchmarks share for talking to the real plugin executable: the
// data-source settings Grafana sends with every call, and a QueryData call with a bounded wait.
//
//   lumo::bench::StoreSettings store;
//   store.endpoint = emu->http_endpoint();
//   store.client_secret = "bench-secret";
//   auto req = lumo::tools::query_request(store.datasource("ds-1"), {target});
//   auto response = lumo::bench::call_query_data(stub, req, std::chrono::seconds(30));
#pragma once

#include <chrono>
#include <string>

#include "base/expected.h"
#include "pluginv2/backend.grpc.pb.h"
#include "tools/query_request.h"

namespace lumo::bench {

/// \brief The five connection texts of one data source; tenant and bucket default to the
/// emulator's first owner, the client id to the one the benchmarks configure.
struct StoreSettings {
  std::string endpoint;
  std::string tenant = "demo";
  std::string bucket = "telemetry";
  std::string client_id = "grafana";
  std::string client_secret;

  /// The emulator's `--client` value for these credentials.
  std::string client_arg() const { return client_id + ":" + client_secret; }

  /// \brief Data source `uid` of organisation 1 with these settings, unchanged since it was
  /// saved (last-updated 1).
  tools::Datasource datasource(const std::string& uid) const;
};

/// \brief One QueryData call on `stub`, waiting at most `limit`. The call's failure is a
/// message.
lumo::expected<pluginv2::QueryDataResponse, std::string> call_query_data(
    pluginv2::Data::Stub& stub, const pluginv2::QueryDataRequest& request,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace lumo::bench

// grafana/: our layer of Grafana's backend-plugin protocol. Serving a plugin (serve.h: checks,
// handshake, gRPC services, stop paths), the call gates and the answer budget, the pluginv2 and
// controller schemas (proto/), the conversion of protocol messages into the records of this file
// (convert.h), data frames (frame.h) and their Arrow IPC files (arrow/: the writer and the one
// strict reader). It uses json/ and base/, with gRPC, protobuf and flatbuffers, and knows nothing
// of Zemtra or of this data source: nothing here includes zemtra/, access/ or plugin/.
//
// The typed face of Grafana's backend-plugin protocol: what a data source implements.
//
// serve_plugin() (serve.h) converts protocol messages into these records, calls the Backend,
// and converts the answers back (frames become Arrow IPC files). Nothing here knows the store.
//
//   class MySource : public lumo::grafana::Backend { ... };
//   MySource source;
//   return lumo::grafana::serve_plugin(source, {});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "grafana/frame.h"

namespace lumo::grafana {

/// \brief A query's time range as Grafana sends it: Unix epoch milliseconds, UTC.
struct TimeRange {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

/// \brief One target of a data request. `json` is the raw query object ("" means {}).
struct DataQuery {
  std::string ref_id;
  std::int64_t max_data_points = 0;
  std::int64_t interval_ms = 0;
  TimeRange time_range;
  std::string json;
  std::string query_type;
};

/// \brief The configured data source a call targets.
struct DataSourceInstanceSettings {
  std::int64_t id = 0;
  std::string name;
  std::string url;
  std::string uid;
  std::string json_data;  // raw jsonData ("" means {})
  std::map<std::string, std::string> decrypted_secure_json_data;
  std::int64_t last_updated_ms = 0;
};

struct PluginContext {
  std::int64_t org_id = 0;
  std::string plugin_id;
  std::optional<DataSourceInstanceSettings> datasource;
};

struct QueryDataRequest {
  PluginContext plugin_context;
  std::map<std::string, std::string> headers;
  std::vector<DataQuery> queries;
};

/// \brief Whose fault a failed target is. Grafana's data-source metrics, SLOs and alerting
/// count the plugin's own failures apart from those of what it reads from (or of the query).
enum class ErrorSource : std::uint8_t {
  plugin,      // the plugin itself failed
  downstream,  // the store, the network, the credentials or the user's query
};

/// \brief The protocol's text for `source`: "plugin" or "downstream".
std::string_view error_source_name(ErrorSource source);

/// \brief One target's answer: frames on success, or an error text with its HTTP status and
/// its source.
struct DataResponse {
  std::vector<Frame> frames;
  std::string error;
  std::int32_t status = 200;
  ErrorSource error_source = ErrorSource::plugin;  // read only when `error` is set
};

/// \brief Answers keyed by reference id, kept in request order.
struct QueryDataResponse {
  std::vector<std::pair<std::string, DataResponse>> responses;
};

enum class HealthStatus { unknown = 0, ok = 1, error = 2 };

struct CheckHealthRequest {
  PluginContext plugin_context;
  std::map<std::string, std::string> headers;
};

struct CheckHealthResult {
  HealthStatus status = HealthStatus::unknown;
  std::string message;
  std::string json_details;  // empty, or a JSON object
};

using Headers = std::map<std::string, std::vector<std::string>>;

struct CallResourceRequest {
  PluginContext plugin_context;
  std::string path;
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
};

struct CallResourceResponse {
  std::int32_t code = 200;
  Headers headers;
  std::string body;
};

/// \brief A refusal of a whole call, sent as a gRPC status (code numbers as in gRPC).
struct CallError {
  int code = 13;  // INTERNAL
  std::string message;
  static CallError invalid_argument(std::string m) { return {3, std::move(m)}; }
};

/// \brief What a data source implements. Calls arrive concurrently from server threads.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual lumo::expected<QueryDataResponse, CallError> query_data(const QueryDataRequest& req) = 0;
  virtual lumo::expected<CheckHealthResult, CallError> check_health(const CheckHealthRequest& req) = 0;
  virtual lumo::expected<CallResourceResponse, CallError> call_resource(
      const CallResourceRequest& req) = 0;
};

}  // namespace lumo::grafana

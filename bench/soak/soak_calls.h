// The calls the soak benchmark sends to the plugin, as Grafana sends them: the editor's query
// kinds (metrics grouped and ungrouped, a log page, log volume, a trace lookup, a trace
// search), the health check and the two resource routes, each on behalf of one of many data
// sources that share one seeded emulator. Also the start-up of that emulator and plugin, which
// every phase of the benchmark repeats with its own flags.
//
//   auto emu = start_store({});                       // seeded, ending at seed_end_ms()
//   auto plugin = start_plugin();
//   auto mix = CallMix::create((*plugin)->channel(), store_settings(**emu));
//   Answer a = mix->call(CallKind::LogPage, 3, std::chrono::seconds(30));  // data source 3
//   if (a.failure.empty()) use(a.content);            // the frames' bytes
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "bench/support/plugin_calls.h"
#include "emulator/process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "tools/plugin_process.h"

namespace lumo::bench::soak {

enum class CallKind {
  MetricsGrouped,
  MetricsUngrouped,
  LogPage,
  LogVolume,
  TraceLookup,
  TraceSearch,
  Health,
  MetricNames,  // resource route /metrics
  LabelValues,  // resource route /labels
};
inline constexpr int kCallKinds = 9;
std::string_view kind_name(CallKind kind);

/// \brief What one call answered: why it failed, or the bytes that two answers of the same call
/// must share (the frames of a data query, the status and message of a health check, the body
/// of a resource call).
struct Answer {
  std::string failure;
  std::string content;
};

/// \brief The end of the seeded hour, fixed once per run. It lies half an hour after the run's
/// start, so the resource routes' window (the hour before now) holds seeded points for the
/// whole run and their answers stay the same from call to call.
std::int64_t seed_end_ms();

/// \brief Starts the emulator with the benchmark's client and the seed ending at
/// seed_end_ms(), plus `extra` flags.
lumo::expected<std::unique_ptr<lumo::emulator::EmulatorProcess>, std::string> start_store(
    const std::vector<std::string>& extra,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// \brief Starts the plugin executable as Grafana does.
lumo::expected<std::unique_ptr<lumo::tools::PluginProcess>, std::string> start_plugin();

/// \brief The connection texts of a data source that reads `emu`.
StoreSettings store_settings(const lumo::emulator::EmulatorProcess& emu);

/// \brief The uid of data source `index` ("soak-07"); all of them share the same settings.
std::string datasource_uid(int index);

/// \brief A data request of one target "A" with `target_json` over the seeded hour.
pluginv2::QueryDataRequest data_request(const StoreSettings& store, const std::string& uid,
                                        const std::string& target_json);

/// \brief Target "A" of a QueryData call that ended with `status`: its frames, or why it
/// failed (the call, a target status other than 200, or an error text).
Answer data_answer(const grpc::Status& status, const pluginv2::QueryDataResponse& response);

class CallMix {
 public:
  /// \brief Takes the trace for the lookups from a trace search of data source 0.
  static lumo::expected<CallMix, std::string> create(std::shared_ptr<grpc::Channel> channel,
                                                     StoreSettings store);

  /// \brief One call of `kind` for data source `datasource`, waiting at most `limit`.
  Answer call(CallKind kind, int datasource, std::chrono::milliseconds limit) const;

  /// \brief The target JSON of a data-query kind (empty for health and resource calls).
  std::string target(CallKind kind) const;
  const StoreSettings& store() const { return store_; }

 private:
  CallMix(std::shared_ptr<grpc::Channel> channel, StoreSettings store);
  Answer query(CallKind kind, const std::string& uid, std::chrono::milliseconds limit) const;
  Answer health(const std::string& uid, std::chrono::milliseconds limit) const;
  Answer resource(const std::string& path_and_query, const std::string& uid,
                  std::chrono::milliseconds limit) const;

  std::shared_ptr<grpc::Channel> channel_;
  StoreSettings store_;
  std::string trace_id_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resources_;
};

}  // namespace lumo::bench::soak

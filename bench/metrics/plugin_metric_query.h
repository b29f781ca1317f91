// What the two end-to-end metric benchmarks share: a generated file of metric points for the
// emulator, a metric target as Grafana sends it, and a look at the frames that come back (the
// call itself and the /proc readers are in bench/support).
//
//   lumo::bench::metrics::TempDir dir;
//   write_points(dir.path(), 100, 100);        // 100 series x 100 buckets, one point per bucket
//   auto emu = EmulatorProcess::start({"--client", client_arg(), "--data", dir.path()});
//   auto req = metric_request((*emu)->http_endpoint(), R"({"metric":"bench.requests"})", 100);
//   auto answer = inspect(*call_query_data(stub, req));  // target "A": frames, rows, bytes
#pragma once

#include <cstdint>
#include <string>

#include "base/expected.h"
#include "bench/support/measure.h"
#include "bench/support/plugin_calls.h"
#include "pluginv2/backend.grpc.pb.h"

namespace lumo::bench::metrics {

inline constexpr const char* kClientId = "grafana";
inline constexpr const char* kSecret = "metric-bench-secret";
// The emulator's default owner, which also owns the loaded points.
inline constexpr const char* kTenant = "demo";
inline constexpr const char* kBucket = "telemetry";
inline constexpr const char* kMetric = "bench.requests";

// Buckets of 15 seconds from a start on a bucket boundary: every generated point of a series
// falls into a bucket of its own, so N buckets give exactly N points per series.
inline constexpr std::int64_t kBucketMs = 15'000;
inline constexpr std::int64_t kStartMs = 1'699'999'995'000;
static_assert(kStartMs % kBucketMs == 0);

inline std::string client_arg() { return std::string(kClientId) + ":" + kSecret; }

/// \brief A directory under /tmp removed with its files when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// \brief Writes `<dir>/metric-points.jsonl`: `series` double gauges of metric kMetric with
/// `buckets` points each, one per bucket from kStartMs. Series i has series_id, host_name and
/// service_name of its own, so grouping by host.name and leaving the query ungrouped both give
/// `series` series. Returns the file's size in bytes, or a message.
lumo::expected<std::size_t, std::string> write_points(const std::string& dir, int series,
                                                      int buckets);

/// \brief A QueryData request with one metric target "A" (`target_json`) over `buckets`
/// buckets from kStartMs, with maxDataPoints `buckets` and an interval of kBucketMs, so the
/// plugin's step is kBucketMs.
pluginv2::QueryDataRequest metric_request(const std::string& endpoint,
                                          const std::string& target_json, int buckets);

/// \brief The plugin's answer to target "A", read back as Grafana would read it.
struct TargetAnswer {
  std::string error;
  std::size_t frames = 0;
  std::size_t rows = 0;         // all frames together
  std::size_t frame_bytes = 0;  // Arrow IPC bytes of all frames
  std::size_t labelled = 0;     // value fields that carry labels
};

/// \brief Decodes every frame of target "A" of `response`.
TargetAnswer inspect(const pluginv2::QueryDataResponse& response);

}  // namespace lumo::bench::metrics

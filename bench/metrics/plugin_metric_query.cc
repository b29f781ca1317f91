/*
 * Generates a repeatable set of metric points as JSON lines, builds the query that covers them,
 * and tallies the frames of the answer. The writer and the request count from the same start in
 * the same bucket width, so a request for N buckets spans the first N points of each series. The
 * directory object owns the points file and deletes it when destroyed, so it has to live as long
 * as the file is needed.
 */
#include "bench/metrics/plugin_metric_query.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "grafana/arrow/reader.h"

namespace lumo::bench::metrics {

namespace {
constexpr const char* kPointsFile = "metric-points.jsonl";
}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/lumo-metric-bench-XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array. On failure path_ stays empty,
  // which write_points reports and the destructor skips.
  if (mkdtemp(pattern) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  ::unlink((path_ + "/" + kPointsFile).c_str());
  ::rmdir(path_.c_str());
}

lumo::expected<std::size_t, std::string> write_points(const std::string& dir, int series,
                                                      int buckets) {
  if (dir.empty()) return lumo::unexpected(std::string("no temporary directory"));
  const std::string path = dir + "/" + kPointsFile;
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return lumo::unexpected("cannot write " + path);
  std::size_t bytes = 0;
  char line[512];
  for (int s = 0; s < series; ++s) {
    // The offset s % 15 is at most 14 s, so no point spills into the next 15 s bucket.
    for (int b = 0; b < buckets; ++b) {
      // Points sit at varying seconds inside their bucket; values have fractional digits, as a
      // latency gauge would.
      const std::int64_t ts = kStartMs + b * kBucketMs + (s % 15) * 1000;
      // Series 1, bucket 1: 7919 + 104729 = 112648, modulo 100000 is 12648, giving 126.73.
      const double value = static_cast<double>((s * 7919 + b * 104'729) % 100'000) / 100.0 + 0.25;
      const int n = std::snprintf(
          line, sizeof line,
          R"({"metric_name":"%s","recorded":true,"timestamp_ms":%lld,"metric_unit":"ms",)"
          R"("metric_kind":"gauge","temporality":"unspecified","value_type":"double",)"
          R"("series_id":"series-%04d","host_name":"host-%04d","service_name":"service-%02d",)"
          R"("collector_id":"collector-%d","value_double":%.2f})"
          "\n",
          kMetric, static_cast<long long>(ts), s, s, s % 40, s % 4, value);
      // snprintf returns the length it needed, so n >= sizeof line means a truncated record.
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line ||
          std::fwrite(line, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
        std::fclose(out);
        return lumo::unexpected("cannot write " + path);
      }
      bytes += static_cast<std::size_t>(n);
    }
  }
  // Buffered bytes may reach the disk only here, so a full disk can first show up at close.
  if (std::fclose(out) != 0) return lumo::unexpected("cannot write " + path);
  return bytes;
}

pluginv2::QueryDataRequest metric_request(const std::string& endpoint,
                                          const std::string& target_json, int buckets) {
  tools::Target target;
  target.json = target_json;
  target.max_data_points = buckets;
  target.interval_ms = kBucketMs;
  target.from_ms = kStartMs;
  target.to_ms = kStartMs + buckets * kBucketMs;
  const StoreSettings store{endpoint, kTenant, kBucket, kClientId, kSecret};
  return tools::query_request(store.datasource("metric-bench"), {target});
}

TargetAnswer inspect(const pluginv2::QueryDataResponse& response) {
  TargetAnswer out;
  auto it = response.responses().find("A");
  if (it == response.responses().end()) {
    out.error = "no answer for target A";
    return out;
  }
  // Frames are still counted when this is set, so callers check error before the totals.
  out.error = it->second.error();
  for (const auto& bytes : it->second.frames()) {
    out.frame_bytes += bytes.size();
    auto frame = lumo::grafana::read_arrow_file(bytes);
    if (!frame) {
      out.error = "unreadable frame: " + frame.error();
      return out;
    }
    ++out.frames;
    out.rows += frame->rows;
    for (const auto& field : frame->fields) {
      if (field.metadata.count("labels") != 0) ++out.labelled;
    }
  }
  return out;
}

}  // namespace lumo::bench::metrics

// Peak resident memory of the plugin after one metric target of 100,000 points, the point
// limit of a target.
//
// The emulator holds one metric of 1,000 series x 100 buckets, one point per bucket. A first
// small query (the same metric over one bucket) opens the plugin's connection; then one
// QueryData call with an ungrouped target, the heavier answer: per series a series_id key and
// three resource top values, and 1,000 frames (100,000 rows) back. Prints on standard output
//   metric_query_peak_rss_mib: <VmHWM of the plugin after that query, MiB>
// and on standard error the resident size before the query, the growth, and the answer sizes.
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/metrics/plugin_metric_query.h"
#include "emulator/process.h"

namespace {

using namespace lumo::bench::metrics;

constexpr int kSeries = 1000;
constexpr int kBuckets = 100;
constexpr const char* kTarget = R"({"signal":"metrics","metric":"bench.requests","operation":"mean"})";

int fail(const std::string& what) {
  std::fprintf(stderr, "metric_query_rss: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const auto run_start = std::chrono::steady_clock::now();
  TempDir dir;
  auto written = write_points(dir.path(), kSeries, kBuckets);
  if (!written) return fail(written.error());
  auto emu = lumo::emulator::EmulatorProcess::start(
      {"--client", client_arg(), "--data", dir.path()}, std::chrono::seconds(60));
  if (!emu) return fail("emulator: " + emu.error());
  auto plugin = lumo::tools::PluginProcess::start(LUMO_PLUGIN_EXECUTABLE, {});
  if (!plugin) return fail("plugin: " + plugin.error());
  const std::string endpoint = (*emu)->http_endpoint();
  pluginv2::Data::Stub stub((*plugin)->channel());

  auto warm = call_query_data(stub, metric_request(endpoint, kTarget, 1));
  if (!warm) return fail(warm.error());
  if (auto a = inspect(*warm); !a.error.empty() || a.rows != kSeries) {
    return fail("warm-up answer: " + a.error + " (" + std::to_string(a.rows) + " rows)");
  }
  const pid_t pid = (*plugin)->pid();
  const long idle_rss = status_kib(pid, "VmRSS");
  const long idle_hwm = status_kib(pid, "VmHWM");

  const auto t0 = std::chrono::steady_clock::now();
  auto big = call_query_data(stub, metric_request(endpoint, kTarget, kBuckets));
  const double query_ms = ms_since(t0);
  if (!big) return fail(big.error());
  const long peak = status_kib(pid, "VmHWM");
  const long after = status_kib(pid, "VmRSS");
  const TargetAnswer answer = inspect(*big);
  if (!answer.error.empty()) return fail("answer: " + answer.error);
  if (answer.frames != kSeries || answer.rows != kSeries * kBuckets) {
    return fail("answer has " + std::to_string(answer.frames) + " frames, " +
                std::to_string(answer.rows) + " rows");
  }
  if (idle_rss < 0 || peak < 0) return fail("cannot read /proc/<pid>/status of the plugin");
  std::fprintf(stderr,
               "metric_query_rss: %d series x %d buckets ungrouped (%d points, %zu bytes of "
               "points in the emulator)\n"
               "  plugin before: VmRSS %.1f MiB, VmHWM %.1f MiB; after: VmRSS %.1f MiB, VmHWM "
               "%.1f MiB (peak growth %.1f MiB)\n"
               "  query %.0f ms; QueryData answer %zu bytes, %zu Arrow bytes in %zu frames; "
               "run %.1f s\n",
               kSeries, kBuckets, kSeries * kBuckets, *written, idle_rss / 1024.0,
               idle_hwm / 1024.0, after / 1024.0, peak / 1024.0, (peak - idle_rss) / 1024.0,
               query_ms, big->ByteSizeLong(), answer.frame_bytes, answer.frames,
               ms_since(run_start) / 1000.0);
  std::printf("metric_query_peak_rss_mib: %.1f\n", peak / 1024.0);
  (*plugin)->stop();
  return 0;
}

// Peak resident memory of the plugin after one metric target of 100,000 points, the point
// limit of a target.
//
// The emulator holds one metric of 1,000 series x 100 buckets, one point per bucket. A first
// small query (the same metric over one bucket) opens the plugin's connection; then one
// QueryData call with an ungrouped target, the heavier answer: per series a series_id key and
// three resource top values, and 1,000 frames (100,000 rows) back. Prints on standard output
//   metric_query_peak_rss_mib: <VmHWM of the plugin after that query, MiB>
// and on standard error the resident size before the query, the growth, the answer sizes, and
// for scale the heap that the store's answer alone takes once decoded (the request the plugin
// sent, replayed here through our own store client).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/metrics/plugin_metric_query.h"
#include "emulator/control.h"
#include "emulator/process.h"
#include "tools/plugin_process.h"
#include "zemtra/connection.h"

namespace {

using namespace lumo::bench;
using namespace lumo::bench::metrics;

constexpr int kSeries = 1000;
constexpr int kBuckets = 100;
constexpr const char* kTarget = R"({"signal":"metrics","metric":"bench.requests","operation":"mean"})";

int fail(const std::string& what) {
  std::fprintf(stderr, "metric_query_rss: %s\n", what.c_str());
  return 1;
}

// The plugin's last QueryIndex request, sent again from here: the answer's wire size and the
// heap its decoded form holds in this process. Context only; failures are reported, not fatal.
void describe_store_answer(const lumo::emulator::EmulatorProcess& emu) {
  auto control = lumo::emulator::Control::connect(emu.address());
  auto stats = control->stats();
  if (!stats) return;
  ::zemtra::v1::QueryIndexRequest request;
  for (const auto& call : stats->recent_calls) {
    if (call.method == lumo::emulator::kMethodQueryIndex) request.ParseFromString(call.request);
  }
  auto connection = lumo::zemtra::open_connection(
      lumo::zemtra::StoreConfig{emu.http_endpoint(), kTenant, kBucket, kClientId, kSecret});
  if (!connection) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto token = lumo::zemtra::bearer_token(*connection, deadline);
  if (!token) return;
  auto header = lumo::zemtra::authorization_value(*token);
  if (!header) return;
  const std::size_t before = mallinfo2().uordblks;
  auto response = connection->index_client().query_index(request, *header, deadline);
  const std::size_t after = mallinfo2().uordblks;
  if (!response) {
    std::fprintf(stderr, "  store answer replay: %s\n", response.error().error_message().c_str());
    return;
  }
  std::fprintf(stderr, "  the store's answer: %zu bytes on the wire, %.1f MiB of heap decoded\n",
               response->ByteSizeLong(), static_cast<double>(after - before) / (1024.0 * 1024.0));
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
  std::fflush(stdout);
  (*plugin)->stop();
  describe_store_answer(**emu);
  return 0;
}

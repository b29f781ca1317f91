// What the plugin adds to a metric query, against the store call it is made of, measured in
// the same run against the same emulator.
//
// The emulator holds one metric of 100 series x 100 buckets (10,000 points, one per bucket).
// The plugin path: one QueryData call to the real plugin executable with a metric target
// grouped by host.name, as Grafana sends it; the plugin builds the index query, sends it to
// the emulator, reads the 10,000 points into series and writes 100 Arrow frames back, which
// this program receives. The direct path: the very QueryIndex request the plugin sends (built
// here with build_native_metric_query from the same target JSON, and checked byte for byte
// against the request the emulator recorded from the plugin), sent over our own store client
// with a bearer token from our own token cache, the response received in full and decoded.
//
// Warm-up calls on both paths first, then rounds of one call on each, alternating which goes
// first. Prints on standard output:
//   metric_query_overhead_vs_direct: <median plugin wall time / median direct wall time>
// and the figures behind it on standard error. The goal is at most 1.3.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "access/index_query.h"
#include "bench/metrics/plugin_metric_query.h"
#include "emulator/control.h"
#include "emulator/process.h"
#include "tools/plugin_process.h"
#include "plugin/execute.h"
#include "plugin/metric_query.h"
#include "plugin/query.h"
#include "zemtra/connection.h"

namespace {

using namespace lumo::bench;
using namespace lumo::bench::metrics;
namespace v1 = ::zemtra::v1;

constexpr int kSeries = 100;
constexpr int kBuckets = 100;
constexpr int kWarmUp = 5;
constexpr int kRounds = 50;
constexpr const char* kTarget =
    R"({"signal":"metrics","metric":"bench.requests","operation":"mean","groupBy":["host.name"]})";

int fail(const std::string& what) {
  std::fprintf(stderr, "metric_query_overhead: %s\n", what.c_str());
  return 1;
}

// Points in a decoded answer: the time buckets of every series.
std::size_t answer_points(const v1::QueryIndexResponse& response) {
  std::size_t points = 0;
  for (const auto& agg : response.aggregation_results()) {
    if (agg.name() != "series" || !agg.has_bucket()) continue;
    for (const auto& series : agg.bucket().entries()) {
      for (const auto& child : series.children()) {
        if (child.name() == "time" && child.has_bucket()) points += child.bucket().entries_size();
      }
    }
  }
  return points;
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
  auto control = lumo::emulator::Control::connect((*emu)->address());
  const std::string endpoint = (*emu)->http_endpoint();

  // Plugin path: the first call opens the plugin's connection and checks the answer.
  pluginv2::Data::Stub stub((*plugin)->channel());
  const pluginv2::QueryDataRequest grafana_request = metric_request(endpoint, kTarget, kBuckets);
  if (auto r = control->reset_stats(); !r) return fail("emulator stats: " + r.error());
  auto first = call_query_data(stub, grafana_request);
  if (!first) return fail(first.error());
  const TargetAnswer answer = inspect(*first);
  if (!answer.error.empty()) return fail("plugin answer: " + answer.error);
  if (answer.frames != kSeries || answer.rows != kSeries * kBuckets || answer.labelled != kSeries) {
    return fail("plugin answer has " + std::to_string(answer.frames) + " frames, " +
                std::to_string(answer.rows) + " rows");
  }
  auto stats = control->stats();
  if (!stats) return fail("emulator stats: " + stats.error());
  std::string captured;
  for (const auto& call : stats->recent_calls) {
    if (call.method == lumo::emulator::kMethodQueryIndex) captured = call.request;
  }
  if (captured.empty()) return fail("the emulator recorded no QueryIndex call from the plugin");

  // Direct path: the same request from our own builder, which must match what the plugin sent.
  auto query = lumo::plugin::decode_query(kTarget);
  if (!query) return fail("target: " + query.error());
  const auto& q = grafana_request.queries(0);
  const std::uint64_t start_ns = static_cast<std::uint64_t>(q.timerange().fromepochms()) * 1'000'000;
  const std::uint64_t end_ns = static_cast<std::uint64_t>(q.timerange().toepochms()) * 1'000'000;
  const std::uint64_t step_ns =
      lumo::plugin::compute_step(q.maxdatapoints(), q.intervalms(), start_ns, end_ns);
  auto plan = lumo::plugin::build_native_metric_query(*query, start_ns, end_ns, step_ns);
  if (!plan) return fail("builder: " + plan.error());
  v1::QueryIndexRequest direct_request;
  direct_request.set_tenant(kTenant);
  direct_request.set_bucket(kBucket);
  direct_request.set_index(std::string(lumo::access::kMetricPointsIndex));
  *direct_request.mutable_query() = plan->index_query;
  direct_request.set_limit(1);
  if (direct_request.SerializeAsString() != captured) {
    v1::QueryIndexRequest sent;
    sent.ParseFromString(captured);
    return fail("the built request differs from the plugin's:\nbuilt: " +
                direct_request.ShortDebugString() + "\nsent:  " + sent.ShortDebugString());
  }

  auto connection = lumo::zemtra::open_connection(
      lumo::zemtra::StoreConfig{endpoint, kTenant, kBucket, kClientId, kSecret});
  if (!connection) return fail("store connection: " + connection.error().message);
  const lumo::zemtra::IndexClient index = connection->index_client();
  std::size_t direct_bytes = 0;
  // One direct query as the plugin's store access makes it: token from the cache, then the call.
  auto direct_call = [&]() -> std::string {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto token = lumo::zemtra::bearer_token(*connection, deadline);
    if (!token) return "token: " + token.error().message;
    auto header = lumo::zemtra::authorization_value(*token);
    if (!header) return "token: " + header.error().message;
    auto response = index.query_index(direct_request, *header, deadline);
    if (!response) return "QueryIndex: " + response.error().error_message();
    const std::size_t points = answer_points(*response);
    if (points != kSeries * kBuckets) return "direct answer has " + std::to_string(points) + " points";
    direct_bytes = response->ByteSizeLong();
    return {};
  };
  std::size_t plugin_bytes = first->ByteSizeLong();
  auto plugin_call = [&]() -> std::string {
    auto response = call_query_data(stub, grafana_request);
    if (!response) return response.error();
    const auto& a = response->responses().at("A");
    if (!a.error().empty() || a.frames_size() != kSeries) return "plugin answer: " + a.error();
    return {};
  };

  for (int i = 0; i < kWarmUp; ++i) {
    if (auto e = direct_call(); !e.empty()) return fail(e);
    if (auto e = plugin_call(); !e.empty()) return fail(e);
  }
  std::vector<double> via_plugin;
  std::vector<double> direct;
  for (int i = 0; i < kRounds; ++i) {
    for (int leg = 0; leg < 2; ++leg) {
      const bool plugin_leg = (leg == 0) == (i % 2 == 0);
      const auto t0 = std::chrono::steady_clock::now();
      const std::string e = plugin_leg ? plugin_call() : direct_call();
      const double ms = ms_since(t0);
      if (!e.empty()) return fail(e);
      (plugin_leg ? via_plugin : direct).push_back(ms);
    }
  }
  const double plugin_median = median(via_plugin);
  const double direct_median = median(direct);
  std::fprintf(stderr,
               "metric_query_overhead: %d series x %d buckets (%d points, %zu bytes of points)\n"
               "  via plugin: median %.2f ms, p10 %.2f, p90 %.2f  (QueryData answer %zu bytes, "
               "%zu Arrow bytes in %zu frames)\n"
               "  direct:     median %.2f ms, p10 %.2f, p90 %.2f  (QueryIndex answer %zu bytes)\n"
               "  difference of medians %.2f ms; %d rounds after %d warm-up calls; run %.1f s\n",
               kSeries, kBuckets, kSeries * kBuckets, *written, plugin_median,
               quantile(via_plugin, 0.1), quantile(via_plugin, 0.9), plugin_bytes,
               answer.frame_bytes, answer.frames, direct_median, quantile(direct, 0.1),
               quantile(direct, 0.9), direct_bytes, plugin_median - direct_median, kRounds,
               kWarmUp, ms_since(run_start) / 1000.0);
  std::printf("metric_query_overhead_vs_direct: %.3f\n", plugin_median / direct_median);
  (*plugin)->stop();
  return 0;
}

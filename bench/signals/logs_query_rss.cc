// Peak resident memory of the plugin serving one log target of 32 MiB of records from the
// emulator, above what it holds when idle (after one small query has opened the connection).
// Prints "logs_query_peak_rss_mib: N"; the goal is at most 128 (four times the record bytes).
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/support/measure.h"
#include "bench/support/plugin_calls.h"
#include "emulator/process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "grafana/arrow/reader.h"
#include "tools/plugin_process.h"

namespace {

constexpr std::int64_t kSeedEnd = 1'700'000'000'000;
constexpr const char* kSecret = "rss-bench-secret";
// 128 records of about 259 KB each (body_text and body both hold the padded line): just
// under 32 MiB together.
constexpr int kRecords = 128;
constexpr int kBodyBytes = 129'000;

struct Result {
  std::string error;
  std::size_t rows = 0;
  std::size_t bytes = 0;
};

Result query(lumo::tools::PluginProcess& plugin, const std::string& endpoint,
             const std::string& json) {
  lumo::bench::StoreSettings store;
  store.endpoint = endpoint;
  store.client_secret = kSecret;
  lumo::tools::Target target;
  target.json = json;
  target.from_ms = kSeedEnd - 3'600'000;
  target.to_ms = kSeedEnd;
  const pluginv2::QueryDataRequest req =
      lumo::tools::query_request(store.datasource("rss"), {target});
  pluginv2::Data::Stub stub(plugin.channel());
  Result out;
  auto resp = lumo::bench::call_query_data(stub, req);
  if (!resp) {
    out.error = resp.error();
    return out;
  }
  const auto& r = resp->responses().at("A");
  out.error = r.error();
  for (const auto& bytes : r.frames()) {
    out.bytes += bytes.size();
    if (auto f = lumo::grafana::read_arrow_file(bytes)) out.rows += f->rows;
  }
  return out;
}

}  // namespace

int main() {
  auto emu = lumo::emulator::EmulatorProcess::start(
      {"--client", std::string("grafana:") + kSecret, "--seed-end-ms", std::to_string(kSeedEnd),
       "--seed-logs", std::to_string(kRecords), "--log-body-bytes", std::to_string(kBodyBytes)},
      std::chrono::seconds(60));
  if (!emu) {
    std::fprintf(stderr, "emulator: %s\n", emu.error().c_str());
    return 1;
  }
  auto plugin = lumo::tools::PluginProcess::start(LUMO_PLUGIN_EXECUTABLE, {});
  if (!plugin) {
    std::fprintf(stderr, "plugin: %s\n", plugin.error().c_str());
    return 1;
  }
  const std::string endpoint = (*emu)->http_endpoint();
  auto warm = query(**plugin, endpoint, R"({"signal":"logs","limit":1})");
  if (!warm.error.empty()) {
    std::fprintf(stderr, "warm-up query: %s\n", warm.error.c_str());
    return 1;
  }
  const pid_t pid = (*plugin)->pid();
  const long idle = lumo::bench::status_kib(pid, "VmRSS");
  auto big = query(**plugin, endpoint, R"({"signal":"logs","search":"payload","limit":1000})");
  const long peak = lumo::bench::status_kib(pid, "VmHWM");
  if (!big.error.empty() || big.rows != kRecords) {
    std::fprintf(stderr, "32 MiB query: %s (%zu rows)\n", big.error.c_str(), big.rows);
    return 1;
  }
  std::fprintf(stderr, "idle %ld KiB, peak %ld KiB, %zu rows, %zu Arrow bytes\n", idle, peak,
               big.rows, big.bytes);
  std::printf("logs_query_peak_rss_mib: %.1f\n", static_cast<double>(peak - idle) / 1024.0);
  (*plugin)->stop();
  return 0;
}

// What the answer budget lets through and what it bounds, with the real plugin executable
// against the emulator. Prints one "name: value" line per figure:
//
//   small_listings_concurrent  of 64 log listings of ~30 kB sent at once under the default
//                              budget, with a store that takes 1 s per read and a budget wait
//                              of 0 (a listing that cannot get room at once fails), how many
//                              read side by side (goal >= 48)
//   multi_target_peak_mib      plugin VmHWM while 8 requests of six ~10 MB log targets run at
//                              once under a 64 MiB budget
//   multi_target_bound_mib     the bound for it: 64 MiB plus the VmHWM of one such request
//                              alone, measured in the same run (goal: peak <= bound)
//
// The context of each figure goes to standard error. LUMO_BUDGET_PLUGIN runs another build of
// the plugin (an earlier one, for a comparison).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/phases.h"
#include "bench/soak/soak_calls.h"
#include "bench/support/measure.h"
#include "emulator/control.h"

namespace lumo::bench::soak {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

Figure failed(const char* figure, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", figure, why.c_str());
  return lumo::unexpected(why);
}

lumo::expected<std::unique_ptr<lumo::tools::PluginProcess>, std::string> plugin_with(
    std::vector<std::string> env) {
  const char* other = std::getenv("LUMO_BUDGET_PLUGIN");
  lumo::tools::StartOptions options;
  options.env = std::move(env);
  return lumo::tools::PluginProcess::start(
      other != nullptr && *other != '\0' ? other : LUMO_PLUGIN_EXECUTABLE, options);
}

// The extra records carry the word "payload"; their body text and body hold `body_bytes` each.
constexpr const char* kPayloadPage = R"({"signal":"logs","search":"payload"})";
constexpr const char* kSmallTarget = R"({"signal":"logs","limit":1})";

lumo::expected<void, std::string> warm_up(lumo::tools::PluginProcess& plugin,
                                          const StoreSettings& store, const std::string& uid) {
  pluginv2::Data::Stub stub(plugin.channel());
  auto r = call_query_data(stub, data_request(store, uid, kSmallTarget));
  if (!r) return lumo::unexpected("warm-up query: " + r.error());
  if (auto a = data_answer(grpc::Status::OK, *r); !a.failure.empty()) {
    return lumo::unexpected("warm-up query: " + a.failure);
  }
  return {};
}

// Runs `calls` copies of `request` at once, each on its own thread; what each failed with.
std::vector<std::string> at_once(lumo::tools::PluginProcess& plugin,
                                 const pluginv2::QueryDataRequest& request, int calls,
                                 std::size_t* answer_bytes = nullptr) {
  pluginv2::Data::Stub stub(plugin.channel());
  std::vector<std::string> failures(static_cast<std::size_t>(calls));
  std::vector<std::thread> threads;
  for (int i = 0; i < calls; ++i) {
    threads.emplace_back([&, i] {
      auto response = call_query_data(stub, request);
      std::string& failure = failures[static_cast<std::size_t>(i)];
      if (!response) {
        failure = response.error();
        return;
      }
      for (const auto& [ref, target] : response->responses()) {
        if (target.status() != 200 || !target.error().empty()) {
          failure = ref + ": " + target.error();
          return;
        }
      }
      if (i == 0 && answer_bytes != nullptr) *answer_bytes = response->ByteSizeLong();
    });
  }
  for (auto& t : threads) t.join();
  return failures;
}

int count_failed(const std::vector<std::string>& failures, const char* figure) {
  int n = 0;
  for (const auto& f : failures) {
    if (f.empty()) continue;
    if (n++ == 0) std::fprintf(stderr, "%s: first failure: %s\n", figure, f.c_str());
  }
  return n;
}

Figure small_listings_concurrent() {
  constexpr const char* kName = "small_listings_concurrent";
  constexpr int kListings = 64;  // the data gate's running places
  auto emu = start_store({"--seed-logs", "100", "--log-body-bytes", "100"}, seconds(60));
  if (!emu) return failed(kName, "emulator: " + emu.error());
  // Under the default budget; a listing that cannot get room at once fails instead of waiting
  // behind the others, so those that succeed are the ones that read side by side.
  auto plugin = plugin_with({"LUMO_ANSWER_BUDGET_WAIT_MS=0"});
  if (!plugin) return failed(kName, "plugin: " + plugin.error());
  const StoreSettings store = store_settings(**emu);
  const std::string uid = datasource_uid(0);
  if (auto w = warm_up(**plugin, store, uid); !w) return failed(kName, w.error());
  // The plugin starts out expecting records of the largest size and learns theirs from what
  // it reads: a dashboard's first loads, here one listing after another.
  for (int i = 0; i < 16; ++i) {
    if (auto f = at_once(**plugin, data_request(store, uid, kPayloadPage), 1); !f[0].empty()) {
      return failed(kName, "first listings: " + f[0]);
    }
  }
  auto control = lumo::emulator::Control::connect((*emu)->address());
  if (!control) return failed(kName, "cannot reach the emulator's control service");
  if (auto r = control->add_fault(lumo::emulator::fault(lumo::emulator::FaultKind::delay)
                                      .for_method(lumo::emulator::kMethodBatchGet)
                                      .for_times(0)
                                      .with_delay(1'000));
      !r) {
    return failed(kName, "emulator fault: " + r.error());
  }
  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto failures = at_once(**plugin, data_request(store, uid, kPayloadPage), kListings, &bytes);
  const double took = ms_since(t0);
  control->clear_faults();
  (*plugin)->stop();
  const int refused = count_failed(failures, kName);
  std::fprintf(stderr,
               "%s: %d listings of 100 records at once (%.1f kB of frames each), store read "
               "1 s, default budget, no budget wait: %d read side by side, %d refused, %.0f ms\n",
               kName, kListings, static_cast<double>(bytes) / 1e3, kListings - refused, refused,
               took);
  return static_cast<double>(kListings - refused);
}

struct MultiTarget {
  Figure peak;
  Figure bound;
};

// Six targets "A".."F", each the same ~10 MB log page.
pluginv2::QueryDataRequest six_targets(const StoreSettings& store, const std::string& uid) {
  pluginv2::QueryDataRequest request = data_request(store, uid, kPayloadPage);
  const pluginv2::DataQuery first = request.queries(0);
  for (const char* ref : {"B", "C", "D", "E", "F"}) {
    pluginv2::DataQuery* q = request.add_queries();
    *q = first;
    q->set_refid(ref);
  }
  return request;
}

// The plugin's VmHWM in KiB after `calls` six-target requests at once, under a 64 MiB budget.
lumo::expected<long, std::string> multi_target_hwm(const StoreSettings& store, int calls,
                                                   std::size_t* answer_bytes) {
  auto plugin = plugin_with({"LUMO_ANSWER_BUDGET_MIB=64"});
  if (!plugin) return lumo::unexpected("plugin: " + plugin.error());
  const std::string uid = datasource_uid(0);
  if (auto w = warm_up(**plugin, store, uid); !w) return lumo::unexpected(w.error());
  // A dashboard's panels repeat their queries: the plugin has seen pages of these records
  // before (its reads expect the record sizes it saw last), as in any refresh after the first.
  if (calls > 1) {
    if (auto f = at_once(**plugin, six_targets(store, uid), 1); !f[0].empty()) {
      return lumo::unexpected("first request: " + f[0]);
    }
  }
  auto failures = at_once(**plugin, six_targets(store, uid), calls, answer_bytes);
  const long hwm = status_kib((*plugin)->pid(), "VmHWM");
  (*plugin)->stop();
  if (const int n = count_failed(failures, "multi_target_peak_mib"); n > 0) {
    return lumo::unexpected(std::to_string(n) + " of " + std::to_string(calls) +
                            " requests failed, so the load was not the one measured");
  }
  if (hwm <= 0) return lumo::unexpected(std::string("cannot read the plugin's VmHWM"));
  return hwm;
}

MultiTarget multi_target_peak_mib() {
  constexpr const char* kPeak = "multi_target_peak_mib";
  constexpr const char* kBound = "multi_target_bound_mib";
  constexpr int kRequests = 8;
  // 100 records of about 100 kB: one target's page of the default limit is about 10 MB.
  auto emu = start_store({"--seed-logs", "100", "--log-body-bytes", "50000"}, seconds(120));
  if (!emu) {
    auto why = failed(kPeak, "emulator: " + emu.error());
    return {why, why};
  }
  const StoreSettings store = store_settings(**emu);
  std::size_t bytes = 0;
  auto alone = multi_target_hwm(store, 1, &bytes);
  if (!alone) {
    auto why = failed(kBound, "one request alone: " + alone.error());
    return {why, why};
  }
  auto together = multi_target_hwm(store, kRequests, nullptr);
  const double bound = 64.0 + mib(*alone);
  std::fprintf(stderr,
               "%s: %d requests of six targets at once (%.1f MB of frames each), budget 64 MiB: "
               "VmHWM %.1f MiB; one request alone: VmHWM %.1f MiB, so the bound is %.1f MiB\n",
               kPeak, kRequests, static_cast<double>(bytes) / 1e6,
               together ? mib(*together) : -1.0, mib(*alone), bound);
  if (!together) return {failed(kPeak, together.error()), bound};
  return {mib(*together), bound};
}

// One "name: value" line, with `decimals` digits after the point, or "name: failed".
void print(const char* name, const Figure& figure, int decimals) {
  if (figure) std::printf("%s: %.*f\n", name, decimals, *figure);
  if (!figure) std::printf("%s: failed\n", name);
  std::fflush(stdout);
}

}  // namespace
}  // namespace lumo::bench::soak

int main() {
  using namespace lumo::bench::soak;
  print("small_listings_concurrent", small_listings_concurrent(), 0);
  const MultiTarget multi = multi_target_peak_mib();
  print("multi_target_peak_mib", multi.peak, 1);
  print("multi_target_bound_mib", multi.bound, 1);
  return 0;
}

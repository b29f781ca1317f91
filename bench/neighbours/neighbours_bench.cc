// Data sources as neighbours in one plugin process: what a stalled store's callers cost the
// callers of another data source, and what the shares that protect them cost a data source
// that is alone. Prints, in this order, one "name: value" line per figure:
//
//   neighbour_p99_vs_alone            p99 of data source B's calls (16 callers) while 256
//                                     callers hang on data source A's stalled store, over B's
//                                     p99 alone in the same run (goal ≤ 2.0)
//   neighbour_refusals                B's calls that failed meanwhile, refused or otherwise
//                                     (goal 0)
//   neighbour_health_ms               the slowest of 5 CheckHealth calls of B while 8 health
//                                     checks and 256 data calls of A hang (goal ≤ 100)
//   lone_datasource_throughput_ratio  calls per second of 64 callers on one data source over
//                                     the same callers spread over 4 data sources of the same
//                                     store (goal ≥ 0.9)
//
// A figure that cannot be measured prints "name: failed" and the reason on standard error,
// where every phase also writes the context of its figures.
//
//   lumo-neighbours-bench [--phases neighbour,health,lone] [--seconds N] [--store-delay-ms N]
//
// --seconds is the length of each of the eight rounds of the throughput phase (default 2).
// --store-delay-ms makes every index query of that phase wait N ms at the store: with a store
// slow enough that its latency, not the CPU, bounds the calls, a lone data source is held to
// its share of the running places (48 of 64), and the ratio shows what that share costs.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "bench/support/figures.h"
#include "bench/support/measure.h"
#include "bench/support/plugin_calls.h"
#include "emulator/control.h"
#include "emulator/process.h"
#include "tools/plugin_process.h"

namespace {

using lumo::bench::ms_since;
using lumo::bench::StoreSettings;
using lumo::emulator::FaultKind;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using lumo::bench::Figure;
using lumo::bench::print_figure;

constexpr const char* kSecret = "neighbours-bench-secret";
constexpr std::int64_t kHourMs = 3'600'000;
constexpr int kHung = 256;        // callers of the stalled store's data source
constexpr int kNeighbours = 16;   // callers of the other data source
constexpr int kCallsEach = 40;    // calls of each of them, per round
constexpr int kLoneCallers = 64;  // callers of the throughput phase

// A small mix of what a dashboard asks, over the seeded hour: the figures are about the
// plugin's gates, not the emulator scanning.
constexpr const char* kTargets[] = {
    R"({"signal":"metrics","metric":"system.cpu.utilization","operation":"mean","groupBy":["host.name"]})",
    R"({"signal":"logs","limit":20})",
    R"({"signal":"logs","operation":"count"})",
};

std::int64_t seed_end_ms() {
  static const std::int64_t end = [] {
    const auto now = std::chrono::duration_cast<milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return now - now % 60'000;
  }();
  return end;
}

Figure failed(const char* figure, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", figure, why.c_str());
  return lumo::unexpected(why);
}

lumo::expected<std::unique_ptr<lumo::emulator::EmulatorProcess>, std::string> start_store() {
  StoreSettings s;
  s.client_secret = kSecret;
  return lumo::emulator::EmulatorProcess::start(
      {"--client", s.client_arg(), "--seed-end-ms", std::to_string(seed_end_ms())});
}

lumo::expected<std::unique_ptr<lumo::tools::PluginProcess>, std::string> start_plugin() {
  // LUMO_NEIGHBOURS_PLUGIN runs another build of the plugin (an earlier one, for a comparison).
  const char* other = std::getenv("LUMO_NEIGHBOURS_PLUGIN");
  return lumo::tools::PluginProcess::start(
      other != nullptr && *other != '\0' ? other : LUMO_PLUGIN_EXECUTABLE, {});
}

// The calls of the data sources that read one store.
class Caller {
 public:
  Caller(std::shared_ptr<grpc::Channel> channel, const lumo::emulator::EmulatorProcess& store)
      : data_(pluginv2::Data::NewStub(channel)),
        diagnostics_(pluginv2::Diagnostics::NewStub(channel)) {
    settings_.endpoint = store.http_endpoint();
    settings_.client_secret = kSecret;
  }

  // A data query of target kind `kind` for data source `uid`, made in `ctx`: empty, or why
  // it failed.
  std::string query(const std::string& uid, int kind, milliseconds limit,
                    grpc::ClientContext& ctx) const {
    lumo::tools::Target target;
    target.json = kTargets[kind % std::size(kTargets)];
    target.max_data_points = 120;
    target.interval_ms = 30'000;
    target.from_ms = seed_end_ms() - kHourMs;
    target.to_ms = seed_end_ms();
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    pluginv2::QueryDataResponse r;
    auto st = data_->QueryData(
        &ctx, lumo::tools::query_request(settings_.datasource(uid), {target}), &r);
    if (!st.ok()) return "QueryData: " + st.error_message();
    auto it = r.responses().find("A");
    if (it == r.responses().end()) return "no answer for target A";
    if (it->second.status() != 200) return "target: " + it->second.error();
    return {};
  }
  std::string query(const std::string& uid, int kind, milliseconds limit) const {
    grpc::ClientContext ctx;
    return query(uid, kind, limit, ctx);
  }

  std::string health(const std::string& uid, milliseconds limit,
                     grpc::ClientContext& ctx) const {
    pluginv2::CheckHealthRequest req;
    lumo::tools::fill_context(req.mutable_plugincontext(), settings_.datasource(uid));
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    pluginv2::CheckHealthResponse resp;
    auto st = diagnostics_->CheckHealth(&ctx, req, &resp);
    if (!st.ok()) return "CheckHealth: " + st.error_message();
    if (resp.status() != pluginv2::CheckHealthResponse::OK) return "unhealthy: " + resp.message();
    return {};
  }
  std::string health(const std::string& uid, milliseconds limit) const {
    grpc::ClientContext ctx;
    return health(uid, limit, ctx);
  }

 private:
  StoreSettings settings_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
};

// Callers left hanging on the stalled store until cancel(), as Grafana gives up on them, or
// until the plugin stops.
class Hung {
 public:
  using Call = std::function<std::string(grpc::ClientContext&)>;
  void add(Call call) {
    threads_.emplace_back([this, call = std::move(call)] {
      grpc::ClientContext ctx;
      {
        std::lock_guard lock(mu_);
        if (cancelled_) return;
        calls_.push_back(&ctx);
      }
      const std::string why = call(ctx);
      if (why.find("plugin busy") != std::string::npos) ++refused_;
      std::lock_guard lock(mu_);
      std::erase(calls_, &ctx);
    });
  }
  int refused() const { return refused_.load(); }
  void cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    for (grpc::ClientContext* c : calls_) c->TryCancel();
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  ~Hung() {
    cancel();
    join();
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> refused_{0};
  std::mutex mu_;
  bool cancelled_ = false;
  std::vector<grpc::ClientContext*> calls_;
};

bool stall(const lumo::emulator::EmulatorProcess& store, std::string& why) {
  auto control = lumo::emulator::Control::connect(store.address());
  auto r = control->add_fault(lumo::emulator::fault(FaultKind::delay)
                                  .for_method(lumo::emulator::kMethodQueryIndex)
                                  .for_times(0)
                                  .with_delay(60'000));
  if (!r) why = "emulator fault: " + r.error();
  return r.has_value();
}

// `callers` callers of data source `uid` making `each` calls one after another: the wall time
// of each call answered, and the number that failed (with one reason).
struct Samples {
  std::vector<double> ms;
  int failures = 0;
  std::string failure;
  void add(const Samples& more) {
    ms.insert(ms.end(), more.ms.begin(), more.ms.end());
    failures += more.failures;
    if (!more.failure.empty()) failure = more.failure;
  }
};
Samples measure_calls(const Caller& caller, const std::string& uid, int callers, int each) {
  Samples out;
  std::mutex m;
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        const auto t0 = steady_clock::now();
        const std::string why = caller.query(uid, c + i, seconds(30));
        const double ms = ms_since(t0);
        std::lock_guard lock(m);
        if (why.empty()) {
          out.ms.push_back(ms);  // a refusal is quick: it would only flatter the figure
        } else {
          ++out.failures;
          out.failure = why;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

struct NeighbourFigures {
  Figure p99_vs_alone;
  Figure refusals;
};

NeighbourFigures neighbour() {
  constexpr const char* kName = "neighbour_p99_vs_alone";
  auto fail = [&](const std::string& why) -> NeighbourFigures {
    return {failed(kName, why), lumo::unexpected(why)};
  };
  auto a = start_store();
  if (!a) return fail("stalled emulator: " + a.error());
  auto b = start_store();
  if (!b) return fail("healthy emulator: " + b.error());
  auto plugin = start_plugin();
  if (!plugin) return fail("plugin: " + plugin.error());
  const Caller on_a((*plugin)->channel(), **a);
  const Caller on_b((*plugin)->channel(), **b);
  // Both connections are open, and B's calls are warm, before anything is measured.
  if (auto why = on_a.query("a", 0, seconds(30)); !why.empty()) return fail("A: " + why);
  if (Samples warm = measure_calls(on_b, "b", kNeighbours, 3); warm.failures != 0) {
    return fail("B warm-up: " + warm.failure);
  }

  // Rounds in the order alone, beside, beside, alone, so that a drift of the machine's load
  // over the phase weighs on both sides alike.
  Samples alone = measure_calls(on_b, "b", kNeighbours, kCallsEach);
  std::string why;
  if (!stall(**a, why)) return fail(why);
  Samples beside;
  int refused_a = 0;
  {
    Hung hung;
    for (int i = 0; i < kHung; ++i) {
      hung.add([&on_a, i](grpc::ClientContext& ctx) {
        return on_a.query("a", i, seconds(120), ctx);
      });
    }
    std::this_thread::sleep_for(seconds(1));  // every call of A is in: running, waiting or refused
    refused_a = hung.refused();
    for (int round = 0; round < 2; ++round) {
      beside.add(measure_calls(on_b, "b", kNeighbours, kCallsEach));
    }
  }  // A's callers give up, and their places come free
  std::this_thread::sleep_for(seconds(1));
  alone.add(measure_calls(on_b, "b", kNeighbours, kCallsEach));
  (*plugin)->stop();

  const double p99_alone = lumo::bench::quantile(alone.ms, 0.99);
  const double p99_beside = lumo::bench::quantile(beside.ms, 0.99);
  std::fprintf(stderr,
               "%s: B, %d callers x %d calls x 2 rounds: alone p50 %.1f ms p99 %.1f ms; beside "
               "%d hung callers of A (%d of them refused busy): p50 %.1f ms p99 %.1f ms, %d "
               "failed%s%s\n",
               kName, kNeighbours, kCallsEach, lumo::bench::median(alone.ms), p99_alone, kHung,
               refused_a, lumo::bench::median(beside.ms), p99_beside, beside.failures,
               beside.failure.empty() ? "" : ": ", beside.failure.c_str());
  if (alone.failures != 0) return fail("B alone: " + alone.failure);
  if (p99_alone <= 0 || beside.ms.empty()) {
    return {failed(kName, "no call of B answered"), static_cast<double>(beside.failures)};
  }
  return {p99_beside / p99_alone, static_cast<double>(beside.failures)};
}

Figure neighbour_health_ms() {
  constexpr const char* kName = "neighbour_health_ms";
  constexpr int kHungChecks = 8;
  constexpr int kChecks = 5;
  auto a = start_store();
  if (!a) return failed(kName, "stalled emulator: " + a.error());
  auto b = start_store();
  if (!b) return failed(kName, "healthy emulator: " + b.error());
  auto plugin = start_plugin();
  if (!plugin) return failed(kName, "plugin: " + plugin.error());
  const Caller on_a((*plugin)->channel(), **a);
  const Caller on_b((*plugin)->channel(), **b);
  if (auto why = on_a.health("a", seconds(10)); !why.empty()) return failed(kName, "A: " + why);
  if (auto why = on_b.health("b", seconds(10)); !why.empty()) return failed(kName, "B: " + why);
  std::string why;
  if (!stall(**a, why)) return failed(kName, why);

  Hung checks, data;
  for (int i = 0; i < kHungChecks; ++i) {
    checks.add([&on_a](grpc::ClientContext& ctx) { return on_a.health("a", seconds(120), ctx); });
  }
  std::this_thread::sleep_for(milliseconds(500));
  for (int i = 0; i < kHung; ++i) {
    data.add([&on_a, i](grpc::ClientContext& ctx) {
      return on_a.query("a", i, seconds(120), ctx);
    });
  }
  std::this_thread::sleep_for(seconds(1));
  std::vector<double> times;
  std::string failure;
  for (int i = 0; i < kChecks; ++i) {
    const auto t0 = steady_clock::now();
    if (auto w = on_b.health("b", seconds(10)); !w.empty()) failure = w;
    times.push_back(ms_since(t0));
  }
  const int refused_checks = checks.refused(), refused_data = data.refused();
  (*plugin)->stop();
  checks.join();
  data.join();
  std::fprintf(stderr,
               "%s: %d health checks (%d refused busy) and %d data calls (%d refused busy) of A "
               "hang on its store; CheckHealth of B (ms):",
               kName, kHungChecks, refused_checks, kHung, refused_data);
  for (double t : times) std::fprintf(stderr, " %.1f", t);
  std::fprintf(stderr, "%s%s\n", failure.empty() ? "" : "; failed: ", failure.c_str());
  if (!failure.empty()) return failed(kName, "a health check of B failed: " + failure);
  return *std::max_element(times.begin(), times.end());
}

// Calls per second of `kLoneCallers` callers for `length`, caller c calling data source
// `uid_of(c)`.
struct Rate {
  double per_second = 0;
  int failures = 0;
  std::string failure;
};
Rate rate(const Caller& caller, const std::function<std::string(int)>& uid_of,
          seconds length) {
  std::atomic<long> calls{0};
  std::atomic<int> failures{0};
  std::mutex m;
  std::string failure;
  const auto t0 = steady_clock::now();
  const auto end = t0 + length;
  std::vector<std::thread> threads;
  for (int c = 0; c < kLoneCallers; ++c) {
    threads.emplace_back([&, c] {
      const std::string uid = uid_of(c);
      for (int i = 0; steady_clock::now() < end; ++i) {
        const std::string why = caller.query(uid, c + i, seconds(60));
        if (why.empty()) {
          ++calls;
        } else {
          ++failures;
          std::lock_guard lock(m);
          failure = why;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  return {static_cast<double>(calls.load()) * 1000.0 / ms_since(t0), failures.load(), failure};
}

Figure lone_datasource_throughput_ratio(seconds length, int store_delay_ms) {
  constexpr const char* kName = "lone_datasource_throughput_ratio";
  auto store = start_store();
  if (!store) return failed(kName, "emulator: " + store.error());
  auto plugin = start_plugin();
  if (!plugin) return failed(kName, "plugin: " + plugin.error());
  const Caller caller((*plugin)->channel(), **store);
  const auto lone = [](int) { return std::string("lone"); };
  const auto spread = [](int c) { return "spread-" + std::to_string(c % 4); };
  for (const std::string& uid : {lone(0), spread(0), spread(1), spread(2), spread(3)}) {
    if (auto why = caller.query(uid, 0, seconds(30)); !why.empty()) {
      return failed(kName, uid + ": " + why);
    }
  }
  if (store_delay_ms > 0) {
    auto control = lumo::emulator::Control::connect((*store)->address());
    auto r = control->add_fault(lumo::emulator::fault(FaultKind::delay)
                                    .for_method(lumo::emulator::kMethodQueryIndex)
                                    .for_times(0)
                                    .with_delay(static_cast<std::uint32_t>(store_delay_ms)));
    if (!r) return failed(kName, "emulator fault: " + r.error());
  }
  // Rounds in the order spread, lone, lone, spread, twice over, so that a drift of the
  // machine's load over the phase weighs on both sides alike.
  std::vector<Rate> spread_rounds, lone_rounds;
  const auto lone_round = [&] { lone_rounds.push_back(rate(caller, lone, length)); };
  const auto spread_round = [&] { spread_rounds.push_back(rate(caller, spread, length)); };
  for (int pair = 0; pair < 4; ++pair) {
    if (pair % 2 == 0) {
      spread_round();
      lone_round();
    } else {
      lone_round();
      spread_round();
    }
  }
  (*plugin)->stop();
  const auto mean = [](const std::vector<Rate>& rounds) {
    double sum = 0;
    for (const Rate& r : rounds) sum += r.per_second;
    return sum / static_cast<double>(rounds.size());
  };
  const auto list = [](const std::vector<Rate>& rounds) {
    std::string out;
    for (const Rate& r : rounds) {
      out += ' ';
      out += std::to_string(static_cast<long>(r.per_second));
    }
    return out;
  };
  const std::string store_delay =
      store_delay_ms > 0 ? ", store delay " + std::to_string(store_delay_ms) + " ms" : "";
  const double spread_rate = mean(spread_rounds);
  const double lone_rate = mean(lone_rounds);
  std::fprintf(stderr,
               "%s: %d callers, rounds of %lld s%s; calls/s of one data source:%s, of four data "
               "sources:%s\n",
               kName, kLoneCallers, static_cast<long long>(length.count()),
               store_delay.c_str(),
               list(lone_rounds).c_str(), list(spread_rounds).c_str());
  for (const auto* rounds : {&spread_rounds, &lone_rounds}) {
    for (const Rate& r : *rounds) {
      if (r.failures != 0) {
        return failed(kName, std::to_string(r.failures) + " calls failed: " + r.failure);
      }
    }
  }
  if (spread_rate <= 0) return failed(kName, "no call answered");
  return lone_rate / spread_rate;
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "lumo-neighbours-bench: %s\n"
               "usage: lumo-neighbours-bench [--phases neighbour,health,lone] [--seconds N]\n"
               "                             [--store-delay-ms N]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string, std::less<>> phases{"neighbour", "health", "lone"};
  long round_seconds = 2;
  long store_delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      if (!lumo::bench::parse_count(argv[++i], 3600, round_seconds)) {
        return usage("--seconds needs 1..3600");
      }
    } else if (arg == "--store-delay-ms" && i + 1 < argc) {
      if (!lumo::bench::parse_count(argv[++i], 60'000, store_delay_ms)) {
        return usage("--store-delay-ms needs 1..60000");
      }
    } else if (arg == "--phases" && i + 1 < argc) {
      phases = lumo::bench::split_list(argv[++i]);
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }
  if (phases.contains("neighbour")) {
    const NeighbourFigures f = neighbour();
    print_figure("neighbour_p99_vs_alone", f.p99_vs_alone, "%.2f");
    print_figure("neighbour_refusals", f.refusals, "%.0f");
  }
  if (phases.contains("health")) print_figure("neighbour_health_ms", neighbour_health_ms(), "%.1f");
  if (phases.contains("lone")) {
    print_figure("lone_datasource_throughput_ratio",
          lone_datasource_throughput_ratio(seconds(round_seconds),
                                           static_cast<int>(store_delay_ms)),
          "%.2f");
  }
  return 0;
}

// What an operator does to a running plugin: the store restarts, Grafana cancels a query,
// Grafana stops the plugin while the store hangs. Each phase has its own emulator and plugin;
// a figure that the wait runs out on is reported as the give-up time, with a note.
#include <signal.h>

#include <cstdio>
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
using std::chrono::steady_clock;
using lumo::emulator::FaultKind;

constexpr auto kRecoveryGiveUp = seconds(10);
constexpr auto kCancelGiveUp = seconds(5);
constexpr auto kShutdownGiveUp = seconds(10);
constexpr int kHungCalls = 8;

Figure failed(const char* figure, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", figure, why.c_str());
  return lumo::unexpected(why);
}

double ms_of(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A plugin with a working connection (and so a cached token) for data source 0.
struct WarmPlugin {
  std::unique_ptr<lumo::tools::PluginProcess> process;
  std::unique_ptr<CallMix> mix;
};

lumo::expected<WarmPlugin, std::string> warm_plugin(const lumo::emulator::EmulatorProcess& emu) {
  auto plugin = start_plugin();
  if (!plugin) return lumo::unexpected("plugin: " + plugin.error());
  auto mix = CallMix::create((*plugin)->channel(), store_settings(emu));
  if (!mix) return lumo::unexpected(mix.error());
  return WarmPlugin{std::move(*plugin), std::make_unique<CallMix>(std::move(*mix))};
}

// Calls that will wait on the hung store; each ends when the plugin goes.
std::vector<std::thread> hang_calls(const CallMix& mix) {
  std::vector<std::thread> calls;
  for (int i = 0; i < kHungCalls; ++i) {
    calls.emplace_back([&mix] { mix.call(CallKind::MetricsUngrouped, 0, seconds(120)); });
  }
  // Long enough for every call to reach the store over the warm connection.
  std::this_thread::sleep_for(seconds(1));
  return calls;
}

}  // namespace

Figure restart_recovery_ms() {
  constexpr const char* kName = "restart_recovery_ms";
  auto first = start_store({});
  if (!first) return failed(kName, "emulator: " + first.error());
  const int port = (*first)->port();
  auto plugin = warm_plugin(**first);
  if (!plugin) return failed(kName, plugin.error());

  ::kill((*first)->pid(), SIGKILL);
  (*first)->stop();  // reaps it
  // The new store must come back on the address the data source names.
  const std::vector<std::string> same_address{"--listen", "127.0.0.1:" + std::to_string(port)};
  auto second = start_store(same_address);
  for (int i = 0; !second && i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    second = start_store(same_address);
  }
  if (!second) return failed(kName, "restarted emulator: " + second.error());

  const auto up = steady_clock::now();
  const auto give_up = up + kRecoveryGiveUp;
  std::string last;
  int attempts = 0;
  while (steady_clock::now() < give_up) {
    ++attempts;
    const auto left = std::chrono::duration_cast<milliseconds>(give_up - steady_clock::now());
    Answer a = plugin->mix->call(CallKind::MetricsUngrouped, 0, std::min(left, milliseconds(2000)));
    if (a.failure.empty()) {
      const double ms = ms_since(up);
      std::fprintf(stderr, "%s: the first call succeeded %.0f ms after the new store came up "
                   "(attempt %d; failures before: %s)\n",
                   kName, ms, attempts, last.empty() ? "none" : last.c_str());
      return ms;
    }
    last = a.failure;
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::fprintf(stderr,
               "%s: no call succeeded within %lld s of the store's restart (%d attempts; last: "
               "%s); the figure is the give-up time\n",
               kName, static_cast<long long>(kRecoveryGiveUp.count()), attempts, last.c_str());
  return ms_of(kRecoveryGiveUp);
}

Figure cancel_stop_ms() {
  constexpr const char* kName = "cancel_stop_ms";
  auto emu = start_store({});
  if (!emu) return failed(kName, "emulator: " + emu.error());
  auto plugin = warm_plugin(**emu);
  if (!plugin) return failed(kName, plugin.error());
  auto control = lumo::emulator::Control::connect((*emu)->address());
  // Twice the give-up time, so a call the plugin leaves running is not mistaken for one that
  // the store finished.
  auto fault = lumo::emulator::fault(FaultKind::delay)
                   .for_method(lumo::emulator::kMethodQueryIndex)
                   .with_delay(static_cast<uint32_t>(2 * ms_of(kCancelGiveUp)));
  if (auto r = control->add_fault(fault); !r) return failed(kName, "emulator fault: " + r.error());
  if (auto r = control->reset_stats(); !r) return failed(kName, "emulator stats: " + r.error());

  pluginv2::Data::Stub stub((*plugin->process).channel());
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + seconds(60));
  grpc::Status status;
  std::thread caller([&] {
    pluginv2::QueryDataResponse response;
    status = stub.QueryData(
        &call,
        data_request(plugin->mix->store(), datasource_uid(0),
                     plugin->mix->target(CallKind::MetricsUngrouped)),
        &response);
  });
  std::this_thread::sleep_for(milliseconds(200));
  const auto cancelled = steady_clock::now();
  call.TryCancel();

  Figure out = ms_of(kCancelGiveUp);
  bool seen = false;
  std::string stats_error;
  while (!seen && steady_clock::now() < cancelled + kCancelGiveUp) {
    auto stats = control->stats();
    if (!stats) {
      stats_error = stats.error();
    } else if (!stats->delays_cancelled_ns.empty()) {
      const steady_clock::time_point at{std::chrono::nanoseconds(stats->delays_cancelled_ns[0])};
      out = ms_of(at - cancelled);
      seen = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  caller.join();
  std::fprintf(stderr, "%s: the client's call ended with %d (%s)\n", kName,
               static_cast<int>(status.error_code()), status.error_message().c_str());
  if (seen) {
    std::fprintf(stderr, "%s: the store saw its call cancelled %.1f ms after Grafana cancelled\n",
                 kName, *out);
  } else {
    std::fprintf(stderr,
                 "%s: the store's call was still running %lld s after the cancel (its delay is "
                 "%lld s)%s%s; the figure is the give-up time\n",
                 kName, static_cast<long long>(kCancelGiveUp.count()),
                 static_cast<long long>(2 * kCancelGiveUp.count()),
                 stats_error.empty() ? "" : "; emulator stats: ", stats_error.c_str());
  }
  return out;
}

Figure shutdown_ms_hung_store() {
  constexpr const char* kName = "shutdown_ms_hung_store";
  auto emu = start_store({});
  if (!emu) return failed(kName, "emulator: " + emu.error());
  auto by_controller = warm_plugin(**emu);
  if (!by_controller) return failed(kName, by_controller.error());
  auto by_signal = warm_plugin(**emu);
  if (!by_signal) return failed(kName, by_signal.error());
  auto control = lumo::emulator::Control::connect((*emu)->address());
  // Every index query from now on waits a minute: a store that accepts calls and never answers.
  auto fault = lumo::emulator::fault(FaultKind::delay)
                   .for_method(lumo::emulator::kMethodQueryIndex)
                   .for_times(0)
                   .with_delay(60'000);
  if (auto r = control->add_fault(fault); !r) return failed(kName, "emulator fault: " + r.error());

  // Grafana's way: the controller's Shutdown, then a kill once its patience runs out.
  auto calls = hang_calls(*by_controller->mix);
  auto t0 = steady_clock::now();
  const int status = by_controller->process->stop(kShutdownGiveUp);
  const double stop_ms = ms_since(t0);
  for (auto& c : calls) c.join();
  Figure out = stop_ms;
  if (status == -SIGKILL) {
    std::fprintf(stderr,
                 "%s: still running %lld s after Shutdown with %d calls in flight, killed; the "
                 "figure is the give-up time\n",
                 kName, static_cast<long long>(kShutdownGiveUp.count()), kHungCalls);
    out = ms_of(kShutdownGiveUp);
  } else {
    std::fprintf(stderr, "%s: exited %.0f ms after Shutdown with %d calls in flight, status %d\n",
                 kName, stop_ms, kHungCalls, status);
  }

  // The same through SIGTERM, as a service manager or a container runtime stops it.
  calls = hang_calls(*by_signal->mix);
  t0 = steady_clock::now();
  by_signal->process->signal(SIGTERM);
  const int term_status = by_signal->process->wait_exit(kShutdownGiveUp);
  const double term_ms = ms_since(t0);
  if (term_status == -1) {
    std::fprintf(stderr, "%s: with SIGTERM instead: still running after %lld s, killed\n", kName,
                 static_cast<long long>(kShutdownGiveUp.count()));
    by_signal->process->signal(SIGKILL);
    by_signal->process->wait_exit(seconds(5));
  } else {
    std::fprintf(stderr, "%s: with SIGTERM instead: exited after %.0f ms, status %d\n", kName,
                 term_ms, term_status);
  }
  for (auto& c : calls) c.join();
  control->clear_faults();
  return out;
}

}  // namespace lumo::bench::soak

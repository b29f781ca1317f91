// The plugin's bounds under load that would otherwise follow its callers: memory while half of
// 256 callers of large log pages read their answers late (bench/slowreader, a Go client), the wait of first calls behind a
// credentials exchange that never answers, and a health check while data calls of another
// data source fill their gate on a frozen store.
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include "bench/soak/phases.h"
#include "bench/soak/soak_calls.h"
#include "bench/support/measure.h"
#include "emulator/control.h"
#include "grafana/answer_budget.h"

namespace lumo::bench::soak {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using lumo::emulator::FaultKind;

Figure failed(const char* figure, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", figure, why.c_str());
  return lumo::unexpected(why);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// As in rss_after_large_pages_mib: 100 records of about 145 KB, one page of them ~14.5 MB.
constexpr const char* kLargePage = R"({"signal":"logs","search":"payload"})";
constexpr const char* kSmallTarget = R"({"signal":"logs","limit":1})";

}  // namespace

// Asks the budget code linked into this process, not the running plugin. It has no error path,
// which is why slow_reader_peak_rss_mib dereferences the result unchecked.
Figure answer_budget_mib() {
  return static_cast<double>(lumo::grafana::default_answer_budget_bytes()) / (1 << 20);
}

// Warms the plugin with one query, lets an outside client make 256 calls from a request file while
// a thread samples memory, and returns the plugin's VmHWM in MiB. That is an absolute figure: the
// idle reading is printed, not subtracted.
Figure slow_reader_peak_rss_mib() {
  constexpr const char* kName = "slow_reader_peak_rss_mib";
  // Grafana's own kind of client, in Go: one connection, 64 KiB stream windows that grow only
  // as answers are read, and a 16 MiB connection window.
  const char* reader = std::getenv("LUMO_SLOW_READER");
  const std::string executable = reader != nullptr && *reader != '\0'
                                     ? reader
                                     : LUMO_SLOW_READER_EXECUTABLE;
  // Checked before anything is started, so a missing client is reported at once and by name
  // instead of as empty output.
  if (::access(executable.c_str(), X_OK) != 0) {
    return failed(kName, executable + " is missing (bench/soak.run builds it with go build)");
  }
  auto emu = start_store({"--seed-logs", "100", "--log-body-bytes", "72000"}, seconds(120));
  if (!emu) return failed(kName, "emulator: " + emu.error());
  auto plugin = start_plugin();
  if (!plugin) return failed(kName, "plugin: " + plugin.error());
  const StoreSettings store = store_settings(**emu);
  const std::string uid = datasource_uid(0);
  {
    pluginv2::Data::Stub warm((*plugin)->channel());
    auto r = call_query_data(warm, data_request(store, uid, kSmallTarget));
    if (!r) return failed(kName, "warm-up query: " + r.error());
  }
  // mkstemp writes the final name over the Xs, so this must be a writable array; the command line
  // and unlink use the result.
  char path[] = "/tmp/lumo-slow-reader-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return failed(kName, "cannot write the request file");
  const std::string bytes = data_request(store, uid, kLargePage).SerializeAsString();
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!written) return failed(kName, "cannot write the request file");

  const pid_t pid = (*plugin)->pid();
  const long idle = status_kib(pid, "VmRSS");
  // A plain long is enough: the sampler alone writes it, and this thread reads it after the join.
  long peak_seen = 0;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      // Spikes between samples 20 ms apart go unseen; the returned figure is therefore the
      // kernel's own high-water mark.
      peak_seen = std::max(peak_seen, status_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  // popen hands this to a shell; the quotes keep an executable path with spaces in one piece.
  const std::string command = "'" + executable + "' -plugin " + (*plugin)->address() +
                              " -request " + path + " -calls 256 -late 8s -deadline 120s";
  std::string out;
  const auto t0 = steady_clock::now();
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  const double all_ms = ms_since(t0);
  sampling = false;
  sampler.join();
  ::unlink(path);
  // Read while the plugin still runs, because its /proc entry goes with the process.
  const long hwm = status_kib(pid, "VmHWM");
  // -1 marks output that could not be parsed: "ok 256 failed 0 ..." sets failures to 0, while
  // empty output, or a popen that failed, leaves -1 and ends in the no-result message below.
  int ok = 0, failures = -1, deadlines = 0;
  long long took = 0;
  std::sscanf(out.c_str(), "ok %d failed %d deadline %d ms %lld", &ok, &failures, &deadlines, &took);
  std::fprintf(stderr,
               "%s: 256 Go callers of ~14.5 MB log pages on one connection, half reading 8 s "
               "late: %d answered, %d failed, %d past their own 120 s deadline, %.0f ms; budget "
               "%.0f MiB\n"
               "  plugin VmRSS idle %.1f MiB, highest sampled %.1f MiB, VmHWM %.1f MiB\n",
               kName, ok, failures, deadlines, all_ms, *answer_budget_mib(), mib(idle),
               mib(peak_seen), mib(hwm));
  if (out.find('\n') != std::string::npos && out.find('\n') + 1 < out.size()) {
    std::fprintf(stderr, "  first failures:\n%s", out.substr(out.find('\n') + 1).c_str());
  }
  (*plugin)->stop();
  if (failures != 0) {
    return failed(kName, failures < 0 ? "the slow reader printed no result: " + out
                                      : std::to_string(failures) + " calls failed");
  }
  return mib(hwm);
}

// Returns the longest of eight simultaneous waits whether or not the calls succeed: the figure is
// about how long callers are kept, and of the outcomes just the first is printed.
Figure exchange_hang_max_wait_ms() {
  constexpr const char* kName = "exchange_hang_max_wait_ms";
  constexpr int kCallers = 8;
  // An exchange that never answers within anyone's patience.
  auto emu = start_store({"--fault", "ExchangeClientCredentials:delay:delay_ms=120000,times=0"});
  if (!emu) return failed(kName, "emulator: " + emu.error());
  auto plugin = start_plugin();
  if (!plugin) return failed(kName, "plugin: " + plugin.error());
  const StoreSettings store = store_settings(**emu);
  pluginv2::Data::Stub stub((*plugin)->channel());
  const auto request = data_request(store, datasource_uid(0), kSmallTarget);
  // Both vectors have their full size before the threads start and each thread writes its own
  // element, so no lock is needed.
  std::vector<double> waited(kCallers, 0);
  std::vector<std::string> outcome(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // i is copied because the loop changes it while threads run; the references stay valid until
    // the joins below.
    callers.emplace_back([&, i] {
      const auto t0 = steady_clock::now();
      // The 90 s limit is shorter than the 120 s delay, so no call can end because the exchange
      // answered at last.
      auto r = call_query_data(stub, request, seconds(90));
      waited[static_cast<std::size_t>(i)] = ms_since(t0);
      // A call that went through may still carry a failure in its response, so that is looked at
      // too; an empty string means success.
      outcome[static_cast<std::size_t>(i)] =
          r ? data_answer(grpc::Status::OK, *r).failure : r.error();
    });
  }
  for (auto& c : callers) c.join();
  const double worst = *std::max_element(waited.begin(), waited.end());
  std::fprintf(stderr, "%s: %d first calls against an exchange that never answers, waits (ms):",
               kName, kCallers);
  for (double w : waited) std::fprintf(stderr, " %.0f", w);
  std::fprintf(stderr, "\n  first outcome: %s\n",
               outcome[0].empty() ? "success" : outcome[0].c_str());
  (*plugin)->stop();
  return worst;
}

// Holds data calls on one store, then times five health checks in turn against another through the
// same plugin, and returns the slowest. One failed check fails the figure, but not before all five
// have run.
Figure health_under_saturation_ms() {
  constexpr const char* kName = "health_under_saturation_ms";
  constexpr int kHung = 256;
  constexpr int kChecks = 5;
  auto frozen = start_store({});
  if (!frozen) return failed(kName, "frozen emulator: " + frozen.error());
  auto healthy = start_store({});
  if (!healthy) return failed(kName, "healthy emulator: " + healthy.error());
  auto plugin = start_plugin();
  if (!plugin) return failed(kName, "plugin: " + plugin.error());
  auto mix_frozen = CallMix::create((*plugin)->channel(), store_settings(**frozen));
  if (!mix_frozen) return failed(kName, mix_frozen.error());
  auto mix_healthy = CallMix::create((*plugin)->channel(), store_settings(**healthy));
  if (!mix_healthy) return failed(kName, mix_healthy.error());
  // Data source 1 reads the healthy store; its connection is open before the freeze.
  if (Answer a = mix_healthy->call(CallKind::Health, 1, seconds(10)); !a.failure.empty()) {
    return failed(kName, "health before the freeze: " + a.failure);
  }
  auto control = lumo::emulator::Control::connect((*frozen)->address());
  // Added after the set-up calls, so none of them meets the delay. 60 s outlasts the one-second
  // pause and five checks of at most 10 s, 51 s together, so held calls stay held throughout.
  auto fault = lumo::emulator::fault(FaultKind::delay).for_times(0).with_delay(60'000);
  if (auto r = control->add_fault(fault); !r) return failed(kName, "emulator fault: " + r.error());

  std::atomic<int> refused{0};
  std::vector<std::thread> hung;
  for (int i = 0; i < kHung; ++i) {
    hung.emplace_back([&] {
      Answer a = mix_frozen->call(CallKind::MetricsUngrouped, 0, seconds(90));
      // Refusals are recognised by their wording; if it changed, the printed count would drop to
      // zero while the figure stayed the same.
      if (a.failure.find("plugin busy") != std::string::npos) ++refused;
    });
  }
  std::this_thread::sleep_for(seconds(1));  // every data call is in, running or waiting
  std::vector<double> checks;
  std::string failure;
  for (int i = 0; i < kChecks; ++i) {
    const auto t0 = steady_clock::now();
    Answer a = mix_healthy->call(CallKind::Health, 1, seconds(10));
    checks.push_back(ms_since(t0));
    if (!a.failure.empty()) failure = a.failure;
  }
  const double worst = *std::max_element(checks.begin(), checks.end());
  std::fprintf(stderr, "%s: %d data calls on a frozen store (%d refused busy), CheckHealth of "
               "another data source (ms):", kName, kHung, refused.load());
  for (double c : checks) std::fprintf(stderr, " %.1f", c);
  std::fprintf(stderr, "%s%s\n", failure.empty() ? "" : "; failed: ", failure.c_str());
  (*plugin)->stop();
  // Stopping the plugin first ends the held calls early instead of after the delay. The join has
  // to precede the returns below, since destroying a joinable std::thread terminates the program.
  for (auto& t : hung) t.join();
  control->clear_faults();
  if (!failure.empty()) return failed(kName, "a health check failed: " + failure);
  return worst;
}

}  // namespace lumo::bench::soak

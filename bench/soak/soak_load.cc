// The soak itself: one plugin and one seeded emulator, many client threads sending the whole
// call mix round robin over many data sources for a bounded time, every answer checked against
// the serial answer of the same call.
//
// Order: reference answers and serial timings (data sources 0 and 1, both cached after their
// first call), a warm-up under the same load as long as two phases of the soak, a pause past the
// plugin's last idle trim, its resident memory (the settled baseline), the emulator's counters
// reset, then the soak in phases, each followed by the same pause and reading, and the
// counters.
//
// Growth is read only after idle pauses, so that every reading sees the allocator after the
// plugin trimmed it. Several phases tell a leak from the allocator settling: a leak grows by
// about the same amount in every phase (a steady slope), settling grows in the first phases and
// then stays flat. A short soak has four phases; a long one (over four minutes) one a minute, up
// to 48, so that its second half, the plateau, is read often enough to show a slope.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/phases.h"
#include "bench/soak/soak_calls.h"
#include "bench/support/measure.h"
#include "emulator/control.h"

namespace lumo::bench::soak {
namespace {

using std::chrono::steady_clock;

constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr int kSerialRounds = 8;
// Memory is read after the plugin has been idle this long, every time, so that freed arenas
// and finished threads are counted alike: past its last trim, 3 s after it fell idle.
constexpr auto kSettle = std::chrono::seconds(5);
constexpr int kShortPhases = 4;
constexpr auto kLongPhase = std::chrono::seconds(60);
constexpr int kMostPhases = 48;
constexpr int kMoreWarmUps = 4;

int phase_count(std::chrono::seconds duration) {
  return std::clamp(static_cast<int>(duration / kLongPhase), kShortPhases, kMostPhases);
}

using References = std::array<std::string, kCallKinds>;

struct Sample {
  CallKind kind;
  double ms;
  bool ok;
};

struct LoadRun {
  std::vector<Sample> samples;
  std::map<std::string, std::uint64_t> failures;  // kind and message -> calls
  std::uint64_t failed = 0;
  double seconds = 0;
};

LoadRun run_load(const CallMix& mix, const References& expected, const SoakOptions& o,
                 std::chrono::seconds duration) {
  std::atomic<std::uint64_t> next{0};
  const auto start = steady_clock::now();
  const auto end = start + duration;
  std::vector<LoadRun> per_client(static_cast<std::size_t>(o.clients));
  std::vector<std::thread> clients;
  for (auto& mine : per_client) {
    clients.emplace_back([&, out = &mine] {
      while (steady_clock::now() < end) {
        // One shared counter walks every (kind, data source) pair: 9 kinds and 40 data sources
        // have no common factor, so each source sees every kind.
        const std::uint64_t n = next++;
        const auto kind = static_cast<CallKind>(n % kCallKinds);
        const int datasource = static_cast<int>(n % static_cast<std::uint64_t>(o.datasources));
        const auto t0 = steady_clock::now();
        Answer answer = mix.call(kind, datasource, kCallLimit);
        const double ms = ms_since(t0);
        if (answer.failure.empty() && answer.content != expected[static_cast<std::size_t>(kind)]) {
          answer.failure = "answer differs from the serial answer";
        }
        out->samples.push_back({kind, ms, answer.failure.empty()});
        if (!answer.failure.empty()) {
          ++out->failed;
          ++out->failures[std::string(kind_name(kind)) + ": " + answer.failure];
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  LoadRun all;
  all.seconds = ms_since(start) / 1000.0;
  for (auto& mine : per_client) {
    all.samples.insert(all.samples.end(), mine.samples.begin(), mine.samples.end());
    all.failed += mine.failed;
    for (const auto& [what, n] : mine.failures) all.failures[what] += n;
  }
  return all;
}

void print_failures(const LoadRun& run) {
  std::vector<std::pair<std::uint64_t, std::string>> worst;
  for (const auto& [what, n] : run.failures) worst.emplace_back(n, what);
  std::sort(worst.rbegin(), worst.rend());
  for (std::size_t i = 0; i < worst.size() && i < 6; ++i) {
    std::fprintf(stderr, "      %6llu x %s\n", static_cast<unsigned long long>(worst[i].first),
                 worst[i].second.c_str());
  }
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// LUMO_SOAK_PROBE names a command run at every reading, while the plugin is idle, with the
// plugin's pid and the reading's number as its two arguments: a heap profiler's snapshot or the
// allocator's statistics through a debugger tell what VmRSS cannot, whether growth is data
// still in use or free pages the allocator keeps.
void probe(pid_t pid, std::size_t reading) {
  const char* command = std::getenv("LUMO_SOAK_PROBE");
  if (command == nullptr || *command == '\0') return;
  const std::string line =
      std::string(command) + " " + std::to_string(pid) + " " + std::to_string(reading);
  if (std::system(line.c_str()) != 0) std::fprintf(stderr, "soak: probe %s failed\n", line.c_str());
}

// The least-squares line through readings[from..], in KiB per phase, and its value at `from`.
struct Line {
  double slope = 0;
  double at_start = 0;
};

Line fit(const std::vector<long>& readings, std::size_t from) {
  const std::size_t count = readings.size() - from;
  if (count < 2) return {0, static_cast<double>(readings.back())};
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = from; i < readings.size(); ++i) {
    const double x = static_cast<double>(i - from);
    const double y = static_cast<double>(readings[i]);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double n = static_cast<double>(count);
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return {slope, (sy - slope * sx) / n};
}

SoakFigures all_failed(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  const auto f = lumo::unexpected(why);
  return {f, f, f, f, f};
}

}  // namespace

SoakFigures run_soak(const SoakOptions& o) {
  auto emu = start_store({});
  if (!emu) return all_failed("emulator: " + emu.error());
  auto plugin = start_plugin();
  if (!plugin) return all_failed("plugin: " + plugin.error());
  auto control = lumo::emulator::Control::connect((*emu)->address());
  auto mix = CallMix::create((*plugin)->channel(), store_settings(**emu));
  if (!mix) return all_failed(mix.error());
  const pid_t pid = (*plugin)->pid();

  References expected;
  std::array<std::vector<double>, kCallKinds> serial;
  for (int k = 0; k < kCallKinds; ++k) {
    const auto kind = static_cast<CallKind>(k);
    Answer first = mix->call(kind, 0, kCallLimit);
    if (!first.failure.empty()) {
      return all_failed("serial " + std::string(kind_name(kind)) + ": " + first.failure);
    }
    expected[static_cast<std::size_t>(k)] = std::move(first.content);
  }
  // Data source 1 opens its connection outside the timings, as data source 0 just did.
  if (Answer open = mix->call(CallKind::Health, 1, kCallLimit); !open.failure.empty()) {
    return all_failed("serial health of data source 1: " + open.failure);
  }
  for (int round = 0; round < kSerialRounds; ++round) {
    for (int k = 0; k < kCallKinds; ++k) {
      const auto kind = static_cast<CallKind>(k);
      const auto t0 = steady_clock::now();
      Answer again = mix->call(kind, round % 2, kCallLimit);
      serial[static_cast<std::size_t>(k)].push_back(ms_since(t0));
      if (!again.failure.empty()) {
        return all_failed("serial " + std::string(kind_name(kind)) + ": " + again.failure);
      }
      // The comparison under load relies on every data source answering the same bytes.
      if (again.content != expected[static_cast<std::size_t>(k)]) {
        return all_failed("serial " + std::string(kind_name(kind)) +
                          ": two serial answers of the same call differ");
      }
    }
  }
  std::array<double, kCallKinds> serial_median{};
  for (int k = 0; k < kCallKinds; ++k) {
    serial_median[static_cast<std::size_t>(k)] = median(serial[static_cast<std::size_t>(k)]);
  }

  const int phases = phase_count(o.duration);
  const auto phase_length =
      std::max<std::chrono::seconds>(std::chrono::seconds(2), o.duration / phases);
  // Two phases' worth at least: the plugin's thread pools (the server's threads, gRPC's
  // executor) grow to what this load needs and then stay, and the allocator's arenas grow with
  // the calls that run at once; a baseline taken before they have grown counts their settling
  // as growth. On a loaded machine the calls run slower and fewer at once, so two phases may
  // not be enough: the warm-up goes on a phase at a time while its settled reading still grows
  // by 1 % or more, or the thread count by more than one, at most four phases more.
  const auto warm_up = std::max<std::chrono::seconds>(2 * phase_length, std::chrono::seconds(10));
  std::fprintf(stderr,
               "soak: %d clients for %d phases of %lld s (after a warm-up of %lld s or more), "
               "%d data sources, %d call kinds round robin, seed ending at %lld\n",
               o.clients, phases, static_cast<long long>(phase_length.count()),
               static_cast<long long>(warm_up.count()), o.datasources, kCallKinds,
               static_cast<long long>(seed_end_ms()));
  LoadRun warm = run_load(*mix, expected, o, warm_up);
  std::this_thread::sleep_for(kSettle);
  long rss_warm = status_kib(pid, "VmRSS");
  long threads_warm = status_kib(pid, "Threads");
  std::fprintf(stderr, "  warm-up: %.1f MiB, %ld threads", mib(rss_warm), threads_warm);
  for (int more = 0; more < kMoreWarmUps; ++more) {
    const LoadRun again = run_load(*mix, expected, o, phase_length);
    warm.samples.insert(warm.samples.end(), again.samples.begin(), again.samples.end());
    warm.failed += again.failed;
    for (const auto& [what, n] : again.failures) warm.failures[what] += n;
    std::this_thread::sleep_for(kSettle);
    const long rss = status_kib(pid, "VmRSS");
    const long threads_now = status_kib(pid, "Threads");
    std::fprintf(stderr, "; %.1f MiB, %ld threads", mib(rss), threads_now);
    const bool steady = 100 * (rss - rss_warm) < rss_warm && threads_now <= threads_warm + 1;
    rss_warm = rss;
    threads_warm = threads_now;
    if (steady) break;
  }
  std::fprintf(stderr, "\n  warm-up: %zu calls, %llu failed\n", warm.samples.size(),
               static_cast<unsigned long long>(warm.failed));
  print_failures(warm);
  probe(pid, 0);
  auto reset = control->reset_stats();

  // The soak in phases, each followed by an idle pause and a reading.
  LoadRun soak;
  std::vector<long> settled{rss_warm};
  std::vector<long> threads{status_kib(pid, "Threads")};
  // Anonymous memory is the heap and the stacks; the rest of VmRSS is the executable's pages,
  // which grow as code runs for the first time and then stay.
  std::vector<long> anonymous{status_kib(pid, "RssAnon")};
  double busy_plugin_cpu = 0;
  double busy_store_cpu = 0;
  std::optional<lumo::expected<lumo::emulator::Stats, std::string>> stats;
  for (int phase = 0; phase < phases; ++phase) {
    const double p0 = cpu_seconds(pid);
    const double s0 = cpu_seconds((*emu)->pid());
    LoadRun part = run_load(*mix, expected, o, phase_length);
    busy_plugin_cpu += cpu_seconds(pid) - p0;
    busy_store_cpu += cpu_seconds((*emu)->pid()) - s0;
    soak.seconds += part.seconds;
    soak.failed += part.failed;
    soak.samples.insert(soak.samples.end(), part.samples.begin(), part.samples.end());
    for (const auto& [what, n] : part.failures) soak.failures[what] += n;
    if (phase == phases - 1) stats = control->stats();
    std::this_thread::sleep_for(kSettle);
    settled.push_back(status_kib(pid, "VmRSS"));
    threads.push_back(status_kib(pid, "Threads"));
    anonymous.push_back(status_kib(pid, "RssAnon"));
    probe(pid, settled.size() - 1);
  }
  const double plugin_cpu_used = busy_plugin_cpu;
  const double store_cpu_used = busy_store_cpu;
  const long rss_after = settled.back();
  const long hwm = status_kib(pid, "VmHWM");

  std::fprintf(stderr, "  soak: %zu calls in %.1f s (%.0f calls/s), %llu failed\n",
               soak.samples.size(), soak.seconds,
               static_cast<double>(soak.samples.size()) / soak.seconds,
               static_cast<unsigned long long>(soak.failed));
  print_failures(soak);
  // With few cores shared with other work, CPU time shows whether the calls were waiting for
  // a processor or for something else.
  std::fprintf(stderr, "  CPU time during the soak: plugin %.1f s, emulator %.1f s (%u cores)\n",
               plugin_cpu_used, store_cpu_used, std::thread::hardware_concurrency());

  SoakFigures out;
  out.failures = static_cast<double>(soak.failed);

  // Each successful call's time over the serial median of its kind; failed calls are left out
  // (a quick refusal would flatter the figure), and counted above.
  std::vector<double> ratios;
  std::array<std::vector<double>, kCallKinds> loaded;
  for (const Sample& s : soak.samples) {
    if (!s.ok) continue;
    const auto k = static_cast<std::size_t>(s.kind);
    loaded[k].push_back(s.ms);
    ratios.push_back(s.ms / serial_median[k]);
  }
  std::fprintf(stderr, "  %-18s %9s %9s %9s %9s %6s\n", "kind", "serial", "load p50", "load p99",
               "p99/serial", "calls");
  for (int k = 0; k < kCallKinds; ++k) {
    const auto i = static_cast<std::size_t>(k);
    const double p99 = quantile(loaded[i], 0.99);
    std::fprintf(stderr, "  %-18s %7.2f ms %6.1f ms %6.1f ms %9.1f %6zu\n",
                 std::string(kind_name(static_cast<CallKind>(k))).c_str(), serial_median[i],
                 quantile(loaded[i], 0.5), p99, p99 / serial_median[i], loaded[i].size());
  }
  if (ratios.empty()) {
    out.p99_vs_serial = lumo::unexpected(std::string("no call succeeded under load"));
  } else {
    out.p99_vs_serial = quantile(ratios, 0.99);
  }

  // A single reading moves by up to a MiB either way while the heap's live data stays the same
  // (which pages the last calls left holding a block), so both figures are the growth of the
  // line fitted through their readings: noise in one reading moves them little, a steady slope
  // shows in full. The growth spans every reading, the plateau the second half, from the
  // middle of the soak to its end; the readings themselves go to standard error.
  const std::size_t middle = settled.size() / 2;
  if (*std::min_element(settled.begin(), settled.end()) <= 0) {
    const auto unread = lumo::unexpected(std::string("cannot read the plugin's VmRSS"));
    out.rss_growth_pct = unread;
    out.rss_plateau_pct = unread;
  } else {
    const Line all = fit(settled, 0);
    const Line plateau = fit(settled, middle);
    const double span = static_cast<double>(settled.size() - 1 - middle);
    out.rss_growth_pct =
        100.0 * all.slope * static_cast<double>(settled.size() - 1) / all.at_start;
    out.rss_plateau_pct = 100.0 * plateau.slope * span / plateau.at_start;
    std::fprintf(stderr,
                 "  plugin VmRSS %.1f MiB after the warm-up, %.1f MiB after the soak (each "
                 "after %lld s idle, %+.1f %%), %.1f MiB to %.1f MiB fitted; VmHWM %.1f MiB\n",
                 mib(rss_warm), mib(rss_after), static_cast<long long>(kSettle.count()),
                 100.0 * static_cast<double>(rss_after - rss_warm) / static_cast<double>(rss_warm),
                 all.at_start / 1024.0,
                 (all.at_start + all.slope * static_cast<double>(settled.size() - 1)) / 1024.0,
                 mib(hwm));
    std::fprintf(stderr, "  plugin VmRSS settled after each phase (MiB):");
    for (long kib : settled) std::fprintf(stderr, " %.1f", mib(kib));
    std::fprintf(stderr, "\n  growth per phase (%%):");
    for (std::size_t i = 1; i < settled.size(); ++i) {
      std::fprintf(stderr, " %+.1f",
                   100.0 * static_cast<double>(settled[i] - settled[i - 1]) /
                       static_cast<double>(rss_warm));
    }
    std::fprintf(stderr, "; slope %+.2f %% of the baseline per phase\n",
                 100.0 * all.slope / static_cast<double>(rss_warm));
    std::fprintf(stderr, "  plugin RssAnon at each reading (MiB):");
    for (long kib : anonymous) std::fprintf(stderr, " %.1f", mib(kib));
    std::fprintf(stderr,
                 "\n  second half (readings %zu to %zu): %.1f MiB to %.1f MiB read (%+.1f %%), "
                 "%.1f MiB to %.1f MiB fitted\n",
                 middle, settled.size() - 1, mib(settled[middle]), mib(rss_after),
                 100.0 * static_cast<double>(rss_after - settled[middle]) /
                     static_cast<double>(settled[middle]),
                 plateau.at_start / 1024.0, (plateau.at_start + plateau.slope * span) / 1024.0);
    std::fprintf(stderr, "  plugin threads at each reading:");
    for (long t : threads) std::fprintf(stderr, " %ld", t);
    std::fprintf(stderr, "\n");
  }

  if (!reset) {
    out.exchanges_per_1000_calls = lumo::unexpected("emulator stats: " + reset.error());
  } else if (!stats || !*stats) {
    out.exchanges_per_1000_calls = lumo::unexpected(
        "emulator stats: " + (stats ? stats->error() : std::string("not read")));
  } else if (soak.samples.empty()) {
    out.exchanges_per_1000_calls = lumo::unexpected(std::string("no call was made"));
  } else {
    out.exchanges_per_1000_calls =
        1000.0 * static_cast<double>((*stats)->exchanges) / static_cast<double>(soak.samples.size());
    std::fprintf(stderr,
                 "  emulator during the soak: %llu credential exchanges, %llu QueryIndex and "
                 "%llu BatchGet calls\n",
                 static_cast<unsigned long long>((*stats)->exchanges),
                 static_cast<unsigned long long>((*stats)->calls_of(lumo::emulator::kMethodQueryIndex)),
                 static_cast<unsigned long long>((*stats)->calls_of(lumo::emulator::kMethodBatchGet)));
  }
  (*plugin)->stop();
  return out;
}

}  // namespace lumo::bench::soak

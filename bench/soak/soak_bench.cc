// The plugin under the operations an operator puts it through: many concurrent mixed calls
// over many data sources, a store restart, cancelled queries, a stop while the store hangs,
// and large log pages at once. Prints, in this order, one "name: value" line per figure:
//
//   soak_failures                  calls under load that failed or answered other bytes (goal 0)
//   soak_p99_ms_vs_serial          p99 of each call's time over the serial median of its kind
//   soak_rss_growth_pct            plugin VmRSS after the soak against after the warm-up, on the
//                                  line fitted through the idle readings (goal ≤ 5)
//   soak_rss_plateau_pct           the same from the middle of the soak to its end (goal ≤ 1 in
//                                  a soak of 10 minutes or more)
//   soak_exchanges_per_1000_calls  credential exchanges per 1000 calls, 40 data sources (goal ≤ 5)
//   restart_recovery_ms            store killed and restarted: until a call succeeds (goal ≤ 2000)
//   cancel_stop_ms                 a cancelled query until the store sees it cancelled (goal ≤ 100)
//   shutdown_ms_hung_store         Shutdown with 8 calls on a hung store until exit (goal ≤ 1000)
//   rss_after_large_pages_mib      VmRSS after 16 concurrent ~14.5 MB log pages (goal ≤ 128)
//   answer_budget_mib              the budget for answers in flight the plugin runs with
//   slow_reader_peak_rss_mib       VmHWM, 256 large pages on one connection, half read late
//                                  (goal ≤ the budget + 128)
//   exchange_hang_max_wait_ms      8 first calls, an exchange that never answers (goal ≤ 16000)
//   health_under_saturation_ms     CheckHealth while 256 data calls hang elsewhere (goal ≤ 100)
//
// A figure that cannot be measured prints "name: failed" and the reason on standard error,
// where every phase also writes the context of its figures.
//
//   lumo-soak-bench [--seconds N] [--clients N] [--datasources N]
//                   [--phases soak,restart,cancel,shutdown,pages,budget,exchange,health]
// The soak lasts 30 s in four phases unless --seconds or LUMO_SOAK_SECONDS says otherwise; a
// real soak run gives it ten minutes or hours, in phases of a minute (up to 48, then longer).
// LUMO_SOAK_PROBE=command runs `command <plugin pid> <reading>` at each of the soak's idle
// readings (a heap profiler, the allocator's statistics). Fewer data sources (up to the plugin's 32 cached connections) or clients
// separate the connection cache's share of a figure from the rest.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "bench/soak/phases.h"
#include "bench/support/figures.h"

namespace {

using lumo::bench::parse_count;
using lumo::bench::print_figure;

int usage(const std::string& why) {
  std::fprintf(stderr,
               "lumo-soak-bench: %s\n"
               "usage: lumo-soak-bench [--seconds N] [--clients N] [--datasources N]\n"
               "                       [--phases soak,restart,cancel,shutdown,pages,budget,exchange,health]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumo::bench::soak::SoakOptions options;
  std::set<std::string, std::less<>> phases{"soak", "restart", "cancel", "shutdown", "pages", "budget", "exchange", "health"};
  if (const char* env = std::getenv("LUMO_SOAK_SECONDS"); env != nullptr && *env != '\0') {
    long s = 0;
    if (!parse_count(env, 86400, s)) return usage("LUMO_SOAK_SECONDS must be a whole number of seconds from 1 to 86400");
    options.duration = std::chrono::seconds(s);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      long s = 0;
      if (!parse_count(argv[++i], 86400, s)) return usage("--seconds needs 1..86400");
      options.duration = std::chrono::seconds(s);
    } else if ((arg == "--clients" || arg == "--datasources") && i + 1 < argc) {
      long n = 0;
      if (!parse_count(argv[++i], 1024, n)) return usage(std::string(arg) + " needs 1..1024");
      (arg == "--clients" ? options.clients : options.datasources) = static_cast<int>(n);
    } else if (arg == "--phases" && i + 1 < argc) {
      phases = lumo::bench::split_list(argv[++i]);
    } else {
      return usage("unknown argument " + std::string(arg));
    }
  }

  using namespace lumo::bench::soak;
  if (phases.contains("soak")) {
    const SoakFigures soak = run_soak(options);
    print_figure("soak_failures", soak.failures, "%.0f");
    print_figure("soak_p99_ms_vs_serial", soak.p99_vs_serial, "%.1f");
    print_figure("soak_rss_growth_pct", soak.rss_growth_pct, "%.1f");
    print_figure("soak_rss_plateau_pct", soak.rss_plateau_pct, "%.1f");
    print_figure("soak_exchanges_per_1000_calls", soak.exchanges_per_1000_calls, "%.1f");
  }
  if (phases.contains("restart")) print_figure("restart_recovery_ms", restart_recovery_ms(), "%.0f");
  if (phases.contains("cancel")) print_figure("cancel_stop_ms", cancel_stop_ms(), "%.0f");
  if (phases.contains("shutdown")) print_figure("shutdown_ms_hung_store", shutdown_ms_hung_store(), "%.0f");
  if (phases.contains("pages")) print_figure("rss_after_large_pages_mib", rss_after_large_pages_mib(), "%.1f");
  if (phases.contains("budget")) {
    print_figure("answer_budget_mib", answer_budget_mib(), "%.0f");
    print_figure("slow_reader_peak_rss_mib", slow_reader_peak_rss_mib(), "%.1f");
  }
  if (phases.contains("exchange")) {
    print_figure("exchange_hang_max_wait_ms", exchange_hang_max_wait_ms(), "%.0f");
  }
  if (phases.contains("health")) {
    print_figure("health_under_saturation_ms", health_under_saturation_ms(), "%.1f");
  }
  return 0;
}

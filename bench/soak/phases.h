// The phases of the soak benchmark. Each starts its own emulator and plugin, keeps every wait
// bounded, and returns its figures or why a figure could not be measured; each writes the
// context of its figures to standard error.
#pragma once

#include <chrono>
#include <string>

#include "base/expected.h"

namespace lumo::bench::soak {

using Figure = lumo::expected<double, std::string>;

struct SoakOptions {
  std::chrono::seconds duration{30};
  int clients = 64;
  int datasources = 40;
};

struct SoakFigures {
  Figure failures;
  Figure p99_vs_serial;
  Figure rss_growth_pct;
  Figure rss_plateau_pct;
  Figure exchanges_per_1000_calls;
};

/// \brief Many concurrent mixed calls: failures, p99 latency against the serial median of the
/// same call, resident-memory growth across the soak and across its second half, and
/// credential exchanges per 1000 calls.
SoakFigures run_soak(const SoakOptions& options);

/// \brief Milliseconds from a killed store's replacement coming up on the same address until a
/// call succeeds again, while the plugin holds a one-hour token of the old store.
Figure restart_recovery_ms();

/// \brief Milliseconds from Grafana cancelling a data query until the store sees its call
/// cancelled.
Figure cancel_stop_ms();

/// \brief Milliseconds from the controller's Shutdown until the plugin has exited, with 8
/// calls waiting on a store that does not answer (SIGTERM's time on standard error).
Figure shutdown_ms_hung_store();

/// \brief The plugin's resident memory in MiB a few seconds after 16 concurrent log pages of
/// about 14 MB each.
Figure rss_after_large_pages_mib();

/// \brief The budget for answers in flight the plugin runs with here, in MiB.
Figure answer_budget_mib();

/// \brief The plugin's peak resident memory in MiB while 256 callers of ~14.5 MB log pages share
/// one connection and half of them read their answers 8 s late; fails when a call fails other
/// than by its own deadline.
Figure slow_reader_peak_rss_mib();

/// \brief The longest wait of 8 concurrent first calls against an exchange that never answers.
Figure exchange_hang_max_wait_ms();

/// \brief The slowest of 5 CheckHealth calls of a healthy data source while 256 data calls of
/// another wait on a frozen store.
Figure health_under_saturation_ms();

}  // namespace lumo::bench::soak

// lumo-host diagnose: why a data source fails, step by step.
//
// The plugin answers Grafana with fixed texts and logs no cause, on purpose: messages reach
// every dashboard viewer. An operator who must find out why Save & test fails runs the same
// steps the plugin takes, with the plugin's own code and trust roots, and reads which step
// failed and the underlying cause:
//
//   settings     the identity fields and the TLS settings (PEM that parses, a key that fits)
//   endpoint     the URI and the endpoint rule (https, or http to a numeric loopback address)
//   resolve      the host's addresses, through c-ares as the plugin's gRPC channel resolves
//   tcp          a TCP connection to one of them
//   tls          the TLS handshake of net/tls.h with the configured CA (or the system store),
//                client certificate and server name, whose failure names the cause: untrusted
//                certificate, name mismatch, expired, handshake refused, not TLS (diagnose_tls.h)
//   channel      the plugin's gRPC channel, opened by open_connection
//   credentials  the client-credentials exchange
//   <index>      one bounded read (limit 1, the last hour) of lumo_logs_v2, lumo_spans_v2 and
//                lumo_metric_points_v3 through the plugin's index-query runner
//   data         whether any of them holds a record of the last hour (an empty bucket)
//
// Nothing secret is printed: neither the client secret, nor the bearer token, nor any PEM.
//
//   lumo::tools::DiagnoseOptions options;
//   options.on_step = [](const auto& step) { lumo::tools::print_step(std::cout, step); };
//   auto steps = lumo::tools::diagnose(config, options);   // zemtra::StoreConfig
//   lumo::tools::print_summary(std::cout, steps);
//   return lumo::tools::diagnosis_failed(steps) ? 1 : 0;
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "zemtra/connection.h"

namespace lumo::tools {

enum class StepOutcome { ok, failed, skipped };

/// \brief One step of a diagnosis: its name, how it ended and what it found.
struct DiagnoseStep {
  std::string name;
  StepOutcome outcome = StepOutcome::skipped;
  std::string detail;  // what was found, or the cause of the failure; never a secret
};

struct DiagnoseOptions {
  /// Bound on each network step (resolve, tcp, tls, channel); the exchange and the index reads
  /// keep the plugin's own limits.
  std::chrono::milliseconds step_timeout{10'000};
  /// The window of the index reads, ending now.
  std::chrono::milliseconds window{3'600'000};
  /// Called as each step ends (print_step shows it at once); may be empty.
  std::function<void(const DiagnoseStep&)> on_step;
};

/// \brief Runs every step in order; after a failed step the steps that need it are skipped.
std::vector<DiagnoseStep> diagnose(const zemtra::StoreConfig& config,
                                   const DiagnoseOptions& options = {});

/// \brief Whether any step failed (lumo-host then exits 1).
bool diagnosis_failed(const std::vector<DiagnoseStep>& steps);

/// \brief The line of one step: "ok", "FAILED" or "skipped", its name and what it found.
void print_step(std::ostream& out, const DiagnoseStep& step);

/// \brief The last line: the first failed step and its cause, or "all steps passed".
void print_summary(std::ostream& out, const std::vector<DiagnoseStep>& steps);

/// \brief The endpoint, one line per step, then the summary.
void print_diagnosis(std::ostream& out, const zemtra::StoreConfig& config,
                     const std::vector<DiagnoseStep>& steps);

}  // namespace lumo::tools

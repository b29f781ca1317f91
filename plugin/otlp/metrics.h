// Metrics: monotonic counters and explicit-bucket histograms, aggregated in memory per attribute
// set and exported over OTLP/HTTP by a periodic reader on its own thread.
//
// Recording takes one short lock and touches no network. Instruments are created on first use
// under the name given; a name keeps the kind (counter or histogram) it was first used with.
//
//   auto meter = lumo::otlp::MeterProvider::create(resource, env);     // error: metrics stay off
//   (*meter)->add_counter("lumo.phase.operations", 1, {{"phase", "native_query"}, ...});
//   (*meter)->record_histogram("lumo.phase.duration_ms", 12.5, attrs);
//   (*meter)->shutdown(lumo::otlp::Clock::now() + std::chrono::seconds(5));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "plugin/otlp/env.h"
#include "plugin/otlp/http_client.h"
#include "plugin/otlp/model.h"
#include "plugin/otlp/trace.h"

namespace lumo::otlp {

/// \brief The SDK's default explicit bucket boundaries.
inline constexpr double kDefaultBounds[] = {0,   5,    10,   25,   50,   75,   100,  250,
                                            500, 750,  1000, 2500, 5000, 7500, 10000};

class MeterProvider {
 public:
  static lumo::expected<std::shared_ptr<MeterProvider>, std::string> create(Resource resource,
                                                                            const EnvLookup& env);

  MeterProvider(Resource resource, std::unique_ptr<HttpClient> client, ReaderConfig reader,
                Temporality temporality);
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  void add_counter(std::string_view name, std::uint64_t value, const Attributes& attrs);
  void add_counter(std::string_view name, double value, const Attributes& attrs);
  void record_histogram(std::string_view name, double value, const Attributes& attrs);

  /// \brief Collects and exports now; false if `deadline` passed first.
  bool force_flush(Clock::time_point deadline);
  /// \brief A last collection and export, then the reader stops; returns by `deadline`.
  void shutdown(Clock::time_point deadline);

  /// \brief The export body the next collection would send (empty when there is nothing);
  /// with delta temporality this consumes the pending deltas.
  std::string collect();

  const ExportStats& stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace lumo::otlp

// The built-in data set: a small, realistic hour of telemetry from a few hosts and services.
//
// Everything is derived from a fixed pseudo-random sequence and the end time, so two runs with
// the same `end_ms` hold byte-identical records (tests pass --seed-end-ms for that).
//
//   RecordStore store;
//   seed_store(store, {.owner = {"acme", "telemetry"}, .end_ms = 1700000000000});
#pragma once

#include <cstddef>
#include <cstdint>

#include "emulator/records.h"

namespace lumo::emulator {

struct SeedOptions {
  Owner owner;
  std::int64_t end_ms = 0;
  // Extra volume for benchmarks, on top of the built-in set.
  std::size_t extra_logs = 0;
  std::size_t log_body_bytes = 0;  // 0: ordinary short bodies
  std::size_t extra_traces = 0;
};

struct SeedSummary {
  std::size_t logs = 0;
  std::size_t spans = 0;
  std::size_t traces = 0;
  std::size_t metric_points = 0;
};

lumo::expected<SeedSummary, std::string> seed_store(RecordStore& store, const SeedOptions& options);

}  // namespace lumo::emulator

// One start / end / finish cycle of a phase.
//
//   phase_off  LUMO_PROFILE unset: a flag test and one clock reading; any heap allocation in
//              the loop fails the benchmark (global operator new is counted below).
//   phase_on   LUMO_PROFILE=1 and no OTLP endpoint: ids, span bookkeeping, and three lines
//              formatted and written to standard error (point it at /dev/null).
//
// The switch is read once per process, so each needs its own run; bench/profiling.run does both.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "access/profiling.h"
#include "plugin/telemetry.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// The replacements below pair malloc with free on purpose; g++ cannot see that across them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace lumo::access;

void one_cycle(const QueryContext& ctx) {
  auto phase = start_phase(ctx, "native_query");
  record_phase_event(phase, "end", "ok");
  finish_phase(phase);
  benchmark::DoNotOptimize(phase);
}

void phase_off(benchmark::State& state) {
  if (profiling_enabled()) {
    state.SkipWithError("LUMO_PROFILE must be unset for phase_off");
    return;
  }
  const QueryContext ctx;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) one_cycle(ctx);
  const std::uint64_t allocations = g_allocations.load() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("a phase allocated with profiling off");
}
BENCHMARK(phase_off)->Unit(benchmark::kNanosecond);

void phase_on(benchmark::State& state) {
  if (!profiling_enabled()) {
    state.SkipWithError("LUMO_PROFILE=1 is needed for phase_on");
    return;
  }
  QueryScope scope;
  for (auto _ : state) one_cycle(scope.context());
}
BENCHMARK(phase_on)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // As the plugin does at start-up; null (and nothing installed) when profiling is off.
  auto telemetry = lumo::plugin::init_telemetry();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (telemetry) telemetry->shutdown(std::chrono::seconds(2));
  return 0;
}

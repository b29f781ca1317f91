// Arrow IPC writing of 100,000-row frames against a plain memcpy of the same column bytes,
// measured in the same run. Writing should cost little more than the copy it must make.
//
// Besides Google Benchmark's own table (on standard error), prints on standard output:
//   arrow_fixed_time_vs_memcpy: <ratio>   (time, float64)
//   arrow_text_time_vs_memcpy: <ratio>    (time, 1 KiB text)
//   arrow_fixed_bytes_per_s: <n>
//   arrow_text_bytes_per_s: <n>
// Ratios and rates use the CPU time of the benchmark thread (both sides are single-threaded
// copies, and wall time on a shared machine mostly measures the neighbours) and the fastest of
// the repetitions of each benchmark, which is the least disturbed one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "grafana/arrow/writer.h"
#include "grafana/frame.h"

namespace {

using lumo::grafana::Field;
using lumo::grafana::Frame;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kTextBytes = 1024;

const Frame& fixed_frame() {
  static const Frame frame = [] {
    Frame f("metric");
    auto& t = f.add_field(Field::time("Time"));
    auto& v = f.add_field(Field::float64("value"));
    t.reserve(kRows);
    v.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      t.append_time(static_cast<std::int64_t>(1'700'000'000'000'000'000 + i * 1'000'000'000));
      v.append_float64(static_cast<double>(i) * 0.25);
    }
    return f;
  }();
  return frame;
}

const Frame& text_frame() {
  static const Frame frame = [] {
    Frame f("Logs");
    auto& t = f.add_field(Field::time("timestamp"));
    auto& b = f.add_field(Field::text("body"));
    t.reserve(kRows);
    b.reserve(kRows, kRows * kTextBytes);
    std::string line(kTextBytes, 'x');
    for (std::size_t i = 0; i < kRows; ++i) {
      t.append_time(static_cast<std::int64_t>(1'700'000'000'000'000'000 + i));
      line[i % kTextBytes] = static_cast<char>('a' + i % 26);
      b.append_text(line);
    }
    return f;
  }();
  return frame;
}

// The buffers the writer must copy, as (pointer, length) pairs.
std::vector<std::pair<const void*, std::size_t>> column_buffers(const Frame& f) {
  std::vector<std::pair<const void*, std::size_t>> out;
  for (const Field& field : f.fields) {
    switch (field.type()) {
      case lumo::grafana::FieldType::time:
        out.emplace_back(field.time_values().data(), field.time_values().size() * 8);
        break;
      case lumo::grafana::FieldType::float64:
        out.emplace_back(field.float64_values().data(), field.float64_values().size() * 8);
        break;
      case lumo::grafana::FieldType::text:
        out.emplace_back(field.text_offsets().data(), field.text_offsets().size() * 4);
        out.emplace_back(field.text_data().data(), field.text_data().size());
        break;
      default:
        break;
    }
  }
  return out;
}

std::size_t column_bytes(const Frame& f) {
  std::size_t n = 0;
  for (const auto& [p, len] : column_buffers(f)) n += len;
  return n;
}

void write_arrow(benchmark::State& state, const Frame& frame) {
  std::string out;
  if (!lumo::grafana::write_arrow_file_to(out, frame, "A")) {
    state.SkipWithError("frame cannot be written");
    return;
  }
  for (auto _ : state) {
    auto ok = lumo::grafana::write_arrow_file_to(out, frame, "A");
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * column_bytes(frame)));
  state.counters["file_bytes"] = static_cast<double>(out.size());
}

void copy_columns(benchmark::State& state, const Frame& frame) {
  const auto buffers = column_buffers(frame);
  std::vector<char> dest(column_bytes(frame), 1);  // touched once, as the reused string is
  for (auto _ : state) {
    char* p = dest.data();
    for (const auto& [src, len] : buffers) {
      std::memcpy(p, src, len);
      p += len;
    }
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * column_bytes(frame)));
}

void BM_ArrowFixed(benchmark::State& s) { write_arrow(s, fixed_frame()); }
void BM_MemcpyFixed(benchmark::State& s) { copy_columns(s, fixed_frame()); }
void BM_ArrowText(benchmark::State& s) { write_arrow(s, text_frame()); }
void BM_MemcpyText(benchmark::State& s) { copy_columns(s, text_frame()); }

constexpr int kRepetitions = 5;
BENCHMARK(BM_MemcpyFixed)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ArrowFixed)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);
BENCHMARK(BM_MemcpyText)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ArrowText)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// Shows the usual table on standard error and keeps the fastest repetition of each benchmark.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> best_seconds;  // per iteration

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const double sec = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      const std::string name = r.run_name.function_name;
      auto it = best_seconds.find(name);
      if (it == best_seconds.end() || sec < it->second) best_seconds[name] = sec;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Build the frames before timing starts.
  fixed_frame();
  text_frame();
  Collector collector;
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto& best = collector.best_seconds;
  auto ratio = [&](const char* a, const char* b) {
    return best.count(a) && best.count(b) && best[b] > 0 ? best[a] / best[b] : 0.0;
  };
  auto rate = [&](const char* a, const Frame& f) {
    return best.count(a) && best[a] > 0 ? static_cast<double>(column_bytes(f)) / best[a] : 0.0;
  };
  std::printf("arrow_fixed_time_vs_memcpy: %.3f\n", ratio("BM_ArrowFixed", "BM_MemcpyFixed"));
  std::printf("arrow_text_time_vs_memcpy: %.3f\n", ratio("BM_ArrowText", "BM_MemcpyText"));
  std::printf("arrow_fixed_bytes_per_s: %.0f\n", rate("BM_ArrowFixed", fixed_frame()));
  std::printf("arrow_text_bytes_per_s: %.0f\n", rate("BM_ArrowText", text_frame()));
  return 0;
}

// Turning the store's answer to a large metric query into what Grafana receives, against the
// cost of merely parsing that answer, measured in the same run.
//
// The answer: 1,000 ungrouped series of 100 points each (100,000 points, the point limit of one
// target) with their three resource top values. BM_Parse parses its bytes into a fresh
// QueryIndexResponse; BM_SeriesAndFrames reads the parsed answer into series, builds one frame
// per series and writes each as an Arrow IPC file; BM_WireSeriesAndFrames does the same from
// the answer's bytes as the plugin does, checking them and reading them in place without a
// parse. Prints on standard output:
//   metric_frames_time_vs_parse: <BM_SeriesAndFrames / BM_Parse>
//   metric_wire_frames_time_vs_parse: <BM_WireSeriesAndFrames / BM_Parse>
// using the CPU time of the fastest of the repetitions of each (the least disturbed one on a
// shared machine).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "grafana/arrow/writer.h"
#include "plugin/metric_query.h"
#include "zemtra/decode.h"
#include "tests/support/metric_answer.h"

namespace {

namespace v1 = ::zemtra::v1;

const std::string& answer_bytes() {
  static const std::string bytes =
      lumo::testing::metrics::large_ungrouped_answer(1000, 100).SerializeAsString();
  return bytes;
}

const lumo::plugin::NativeMetricQuery& plan() {
  static const lumo::plugin::NativeMetricQuery p = [] {
    lumo::plugin::Query q;
    q.metric = "system.cpu.utilization";
    auto built = lumo::plugin::build_native_metric_query(q, 1'700'000'000'000'000'000ULL,
                                                        1'700'000'006'000'000'000ULL,
                                                        60'000'000'000ULL);
    return std::move(*built);
  }();
  return p;
}

void BM_Parse(benchmark::State& state) {
  const std::string& bytes = answer_bytes();
  std::optional<v1::QueryIndexResponse> response;
  for (auto _ : state) {
    state.PauseTiming();
    response.reset();
    state.ResumeTiming();
    response.emplace();
    bool ok = response->ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Series from `read` (called once per iteration), then one Arrow file per series frame.
template <class Read>
void series_and_frames(benchmark::State& state, Read read) {
  std::size_t arrow_bytes = 0;
  for (auto _ : state) {
    auto series = read();
    if (!series) {
      state.SkipWithError(series.error().c_str());
      return;
    }
    auto frames = lumo::plugin::metric_series_frames(*series, "system.cpu.utilization");
    arrow_bytes = 0;
    for (const auto& frame : frames) {
      auto file = lumo::grafana::write_arrow_file(frame, "A");
      if (!file) {
        state.SkipWithError(file.error().c_str());
        return;
      }
      arrow_bytes += file->size();
      benchmark::DoNotOptimize(file->data());
    }
  }
  state.counters["arrow_bytes"] = static_cast<double>(arrow_bytes);
  state.counters["series"] = 1000;
}

void BM_SeriesAndFrames(benchmark::State& state) {
  v1::QueryIndexResponse response;
  response.ParseFromString(answer_bytes());
  series_and_frames(state, [&] { return lumo::plugin::read_metric_series(plan(), response); });
}

void BM_WireSeriesAndFrames(benchmark::State& state) {
  using Answer = lumo::zemtra::WireMessage<v1::QueryIndexResponse>;
  series_and_frames(state, [&]() -> lumo::expected<std::vector<lumo::plugin::MetricSeries>, std::string> {
    auto answer = Answer::check(answer_bytes());
    if (!answer) return lumo::unexpected(std::move(answer).error());
    return lumo::plugin::read_metric_series(plan(), *answer);
  });
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_SeriesAndFrames)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_WireSeriesAndFrames)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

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
  answer_bytes();
  plan();
  Collector collector;
  collector.SetOutputStream(&std::cerr);
  collector.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  auto& best = collector.best_seconds;
  const auto ratio = [&best](const std::string& name) {
    return best.count("BM_Parse") && best.count(name) && best["BM_Parse"] > 0
               ? best[name] / best["BM_Parse"]
               : 0.0;
  };
  std::printf("metric_frames_time_vs_parse: %.3f\n", ratio("BM_SeriesAndFrames"));
  std::printf("metric_wire_frames_time_vs_parse: %.3f\n", ratio("BM_WireSeriesAndFrames"));
  return 0;
}

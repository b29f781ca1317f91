// Records to frames against simdjson's parse-only time of the same bytes, in one run:
//   logs_pipeline_time_vs_parse_small  1,000 log records of about 1 KiB, a dozen attributes
//   logs_pipeline_time_vs_parse_large  128 log records of about 256 KiB (32 MiB)
//   trace_frame_time_vs_parse          1,000 spans with events, links and attributes
// The pipeline reads every record from its bytes straight into the frame's columns, as a
// retrieval hands them over, and writes the frame's Arrow IPC file; the baseline parses the
// same bytes (already padded) with simdjson's DOM parser. The parts on their own (reading in
// passing; frames from records held side by side) show where the time goes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "access/retrieval.h"
#include "bench/signals/records.h"
#include "grafana/arrow/writer.h"
#include "plugin/signal_frames.h"
#include "tests/support/record_frames.h"

namespace {

using lumo::access::StoredLog;
using lumo::access::StoredSpan;

struct Batch {
  std::vector<std::string> records;                 // as received
  std::vector<simdjson::padded_string> padded;      // the same bytes, for the baseline
  std::size_t bytes = 0;
};

Batch make_batch(std::vector<std::string> records) {
  Batch b;
  for (auto& r : records) {
    b.bytes += r.size();
    b.padded.emplace_back(r);
  }
  b.records = std::move(records);
  return b;
}

const Batch& small_logs() {
  static const Batch b = make_batch(lumo::bench::small_log_records());
  return b;
}

const Batch& large_logs() {
  static const Batch b = make_batch(lumo::bench::large_log_records());
  return b;
}

const Batch& spans() {
  static const Batch b = make_batch(lumo::bench::span_records());
  return b;
}

void parse_only(benchmark::State& state, const Batch& batch) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : batch.padded) {
      simdjson::dom::element doc;
      if (parser.parse(p).get(doc)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.bytes));
}

// As the plugin serves a target: each record read in passing straight into the frame's
// columns, then the frame written as Arrow.
template <class Record, class Builder, class Finish>
void pipeline(benchmark::State& state, const Batch& batch, Finish&& finish) {
  std::string arrow;
  // One decoder for the run, as a retrieval keeps one for its page.
  lumo::access::RecordDecoder decoder;
  for (auto _ : state) {
    Builder builder;
    lumo::access::RecordStream<Record> stream(builder);
    stream.expect(batch.records.size());
    for (const auto& r : batch.records) {
      if (auto taken = stream.take(decoder, r); !taken) {
        state.SkipWithError(taken.error().c_str());
        return;
      }
    }
    auto frames = finish(std::move(builder));
    if (!frames || !lumo::grafana::write_arrow_file_to(arrow, frames->front(), "A")) {
      state.SkipWithError("frame failed");
      return;
    }
    benchmark::DoNotOptimize(arrow.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.bytes));
}

void logs_pipeline(benchmark::State& state, const Batch& batch) {
  pipeline<StoredLog, lumo::plugin::LogFrameBuilder>(
      state, batch, [](lumo::plugin::LogFrameBuilder&& b) { return std::move(b).finish(""); });
}

void trace_pipeline(benchmark::State& state, const Batch& batch) {
  pipeline<StoredSpan, lumo::plugin::TraceFrameBuilder>(
      state, batch,
      [](lumo::plugin::TraceFrameBuilder&& b) { return std::move(b).finish("", true); });
}

// The pipeline's parts on their own, to see where its time goes.
lumo::expected<StoredLog, std::string> decode(lumo::access::RecordDecoder& d, const std::string& r,
                                              const StoredLog*) {
  return d.read_log(r);
}
lumo::expected<StoredSpan, std::string> decode(lumo::access::RecordDecoder& d,
                                               const std::string& r, const StoredSpan*) {
  return d.read_span(r);
}

template <class Record>
void decode_only(benchmark::State& state, const Batch& batch) {
  lumo::access::RecordDecoder decoder;
  for (auto _ : state) {
    for (const auto& r : batch.records) {
      auto record = decode(decoder, r, static_cast<const Record*>(nullptr));
      benchmark::DoNotOptimize(record);
    }
  }
}

template <class Record>
void frame_only(benchmark::State& state, const Batch& batch) {
  lumo::access::RecordDecoder decoder;
  std::vector<Record> records;
  for (const auto& r : batch.records) {
    if constexpr (std::is_same_v<Record, StoredLog>) {
      records.push_back(*decoder.decode_log(r));
    } else {
      records.push_back(*decoder.decode_span(r));
    }
  }
  for (auto _ : state) {
    auto frames = lumo::testing::frames_of(std::span<const Record>(records));
    benchmark::DoNotOptimize(frames);
  }
}

void BM_DecodeLogsSmall(benchmark::State& s) { decode_only<StoredLog>(s, small_logs()); }
void BM_FrameLogsSmall(benchmark::State& s) { frame_only<StoredLog>(s, small_logs()); }
void BM_DecodeSpans(benchmark::State& s) { decode_only<StoredSpan>(s, spans()); }
void BM_FrameSpans(benchmark::State& s) { frame_only<StoredSpan>(s, spans()); }
BENCHMARK(BM_DecodeLogsSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameLogsSmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeSpans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameSpans)->Unit(benchmark::kMillisecond);

void BM_ParseLogsSmall(benchmark::State& s) { parse_only(s, small_logs()); }
void BM_PipelineLogsSmall(benchmark::State& s) { logs_pipeline(s, small_logs()); }
void BM_ParseLogsLarge(benchmark::State& s) { parse_only(s, large_logs()); }
void BM_PipelineLogsLarge(benchmark::State& s) { logs_pipeline(s, large_logs()); }
void BM_ParseSpans(benchmark::State& s) { parse_only(s, spans()); }
void BM_PipelineSpans(benchmark::State& s) { trace_pipeline(s, spans()); }

constexpr int kRepetitions = 5;
BENCHMARK(BM_ParseLogsSmall)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_PipelineLogsSmall)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ParseLogsLarge)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_PipelineLogsLarge)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_ParseSpans)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);
BENCHMARK(BM_PipelineSpans)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions);

// Shows the usual table on standard error and keeps each benchmark's fastest repetition, in
// CPU time: the work is single-threaded, and CPU time is what stays put on a busy machine.
class Fastest : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;  // per iteration

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const double sec = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      const std::string name = r.run_name.function_name;
      auto it = seconds.find(name);
      if (it == seconds.end() || sec < it->second) seconds[name] = sec;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::fprintf(stderr, "small: %zu records, %zu bytes; large: %zu records, %zu bytes; spans: %zu, %zu bytes\n",
               small_logs().records.size(), small_logs().bytes, large_logs().records.size(),
               large_logs().bytes, spans().records.size(), spans().bytes);
  Fastest reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto ratio = [&](const char* a, const char* b) {
    auto& s = reporter.seconds;
    return s.count(a) && s.count(b) && s[b] > 0 ? s[a] / s[b] : 0.0;
  };
  std::printf("logs_pipeline_time_vs_parse_small: %.3f\n",
              ratio("BM_PipelineLogsSmall", "BM_ParseLogsSmall"));
  std::printf("logs_pipeline_time_vs_parse_large: %.3f\n",
              ratio("BM_PipelineLogsLarge", "BM_ParseLogsLarge"));
  std::printf("trace_frame_time_vs_parse: %.3f\n", ratio("BM_PipelineSpans", "BM_ParseSpans"));
  return 0;
}

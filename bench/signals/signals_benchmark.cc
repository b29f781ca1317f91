// Records to frames against simdjson's parse-only time of the same bytes, in one run:
//   logs_pipeline_time_vs_parse_small  1,000 log records of about 1 KiB, a dozen attributes
//   logs_pipeline_time_vs_parse_large  128 log records of about 256 KiB (32 MiB)
//   trace_frame_time_vs_parse          1,000 spans with events, links and attributes
// The pipeline decodes every record from its bytes, builds the frame and writes its Arrow
// IPC file; the baseline parses the same bytes (already padded) with simdjson's DOM parser.
// The records are handed over as a retrieval hands over the bytes it received: kept alive by
// their owner, so that large records may keep their texts there (a retrieval moves each large
// record's bytes into a shared string, which costs nothing next to the decoding).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "access/signals.h"
#include "grafana/arrow/writer.h"
#include "plugin/signal_frames.h"

namespace {

using lumo::access::SignalPage;
using lumo::access::StoredLog;
using lumo::access::StoredSpan;

std::string typed(const char* type, const std::string& value_json) {
  return std::string("{\"type\":\"") + type + "\",\"value\":" + value_json + "}";
}
std::string str(const std::string& s) { return "\"" + s + "\""; }

std::string hex(std::uint64_t x, int digits) {
  static const char* d = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, x >>= 4) out[static_cast<std::size_t>(i)] = d[x & 15];
  return out;
}

// Text of roughly `bytes` bytes, words like a log line.
std::string body_of(std::size_t bytes, std::uint64_t seed) {
  std::string out = "request completed for order " + std::to_string(seed);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += " payload " + hex(x, 8);
  }
  out.resize(bytes);
  return out;
}

std::string log_record(int i, std::size_t body_bytes) {
  const std::string body = body_of(body_bytes, static_cast<std::uint64_t>(i));
  const std::string ts = std::to_string(1'700'000'000'000 + i);
  return "{\"schema_version\":2,\"signal\":\"logs\",\"record_id\":\"rec-" + hex(static_cast<std::uint64_t>(i), 8) +
         "\",\"collector_id\":\"col-1\",\"timestamp_ms\":" + ts + ",\"timestamp_ns\":\"" + ts +
         "000123\",\"observed_timestamp_ns\":\"" + ts + "001500\",\"severity_number\":" +
         std::to_string(i % 25) + ",\"severity_text\":\"INFO\",\"body_text\":" + str(body) +
         ",\"body\":" + str(body) + ",\"trace_id\":\"" + hex(static_cast<std::uint64_t>(i) * 7919, 32) +
         "\",\"span_id\":\"" + hex(static_cast<std::uint64_t>(i) * 31, 16) +
         "\",\"flags\":1,\"resource\":{\"attributes\":{"
         "\"service.name\":" + typed("string", str("checkout")) +
         ",\"host.name\":" + typed("string", str("web-" + std::to_string(i % 4))) +
         ",\"service.version\":" + typed("string", str("1.4.2")) +
         "}},\"scope\":{\"name\":\"lumo.logger\",\"version\":\"1.4.0\",\"attributes\":{"
         "\"env\":" + typed("string", str("prod")) +
         ",\"region\":" + typed("string", str("eu-west-1")) +
         "}},\"attributes\":{"
         "\"http.route\":" + typed("string", str("/api/v1/items")) +
         ",\"http.method\":" + typed("string", str("GET")) +
         ",\"http.status_code\":" + typed("integer", std::to_string(200 + i % 5)) +
         ",\"lumo.request.id\":" + typed("integer", std::to_string(9007199254740993LL + i)) +
         ",\"lumo.latency.ms\":" + typed("double", std::to_string(0.5 + (i % 40) * 1.25)) +
         ",\"lumo.cache.hit\":" + typed("boolean", i % 2 ? "true" : "false") +
         ",\"user\":" + typed("map", "{\"id\":" + typed("integer", std::to_string(i % 90)) +
                                      ",\"name\":" + typed("string", str("user-" + std::to_string(i % 90))) + "}") +
         "},\"dropped_attributes_count\":0,\"event_name\":\"\"}";
}

std::string span_record(int i) {
  const std::uint64_t start = 1'700'000'000'000'000'000ull + static_cast<std::uint64_t>(i) * 1'000'003;
  auto attrs = [&](int k) {
    return "{\"http.method\":" + typed("string", str("POST")) +
           ",\"http.status_code\":" + typed("integer", std::to_string(200 + k % 5)) +
           ",\"net.peer.port\":" + typed("integer", "8443") +
           ",\"lumo.retry\":" + typed("boolean", k % 3 ? "false" : "true") +
           ",\"lumo.sample.ratio\":" + typed("double", "0.5") +
           ",\"lumo.request.bytes\":" + typed("integer", "9007199254740995") + "}";
  };
  auto event = [&](int k) {
    return "{\"timestamp_ns\":\"" + std::to_string(start + 1000 * static_cast<std::uint64_t>(k)) +
           "\",\"name\":\"cache miss\",\"attributes\":{\"event.sequence\":" +
           typed("integer", std::to_string(k)) + ",\"exception.type\":" +
           typed("string", str("TimeoutError")) + "}}";
  };
  return "{\"schema_version\":2,\"signal\":\"traces\",\"collector_id\":\"col-1\",\"trace_id\":\"" +
         hex(static_cast<std::uint64_t>(i / 8) * 7919, 32) + "\",\"span_id\":\"" +
         hex(static_cast<std::uint64_t>(i) * 31 + 1, 16) + "\",\"parent_span_id\":\"" +
         hex(static_cast<std::uint64_t>(i) * 31, 16) +
         "\",\"trace_state\":\"lumo=1\",\"name\":\"GET /api/v1/items\",\"kind\":\"server\","
         "\"start_ms\":" + std::to_string(start / 1'000'000) + ",\"end_ms\":" +
         std::to_string(start / 1'000'000 + 5) + ",\"start_ns\":\"" + std::to_string(start) +
         "\",\"end_ns\":\"" + std::to_string(start + 5'000'000) +
         "\",\"duration_ns\":5000000,\"status\":{\"code\":\"" + (i % 7 ? "ok" : "error") +
         "\",\"message\":\"\"},\"resource\":{\"attributes\":{\"service.name\":" +
         typed("string", str("checkout")) + ",\"service.namespace\":" + typed("string", str("shop")) +
         ",\"host.name\":" + typed("string", str("web-1")) +
         "}},\"scope\":{\"name\":\"lumo.tracer\",\"version\":\"2.1.0\",\"attributes\":{\"env\":" +
         typed("string", str("prod")) + "}},\"attributes\":" + attrs(i) + ",\"events\":[" +
         event(1) + "," + event(2) + "],\"links\":[{\"trace_id\":\"" + hex(99, 32) +
         "\",\"span_id\":\"" + hex(7, 16) + "\",\"attributes\":{\"link.reason\":" +
         typed("string", str("retry of earlier request")) + "}}],\"flags\":1,"
         "\"dropped_attributes_count\":0,\"dropped_events_count\":0,\"dropped_links_count\":0}";
}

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
  static const Batch b = [] {
    std::vector<std::string> r;
    for (int i = 0; i < 1000; ++i) r.push_back(log_record(i, 48));
    return make_batch(std::move(r));
  }();
  return b;
}

const Batch& large_logs() {
  static const Batch b = [] {
    std::vector<std::string> r;
    // Body text and body both hold the long line, as collectors write them.
    for (int i = 0; i < 128; ++i) r.push_back(log_record(i, 130'000));
    return make_batch(std::move(r));
  }();
  return b;
}

const Batch& spans() {
  static const Batch b = [] {
    std::vector<std::string> r;
    for (int i = 0; i < 1000; ++i) r.push_back(span_record(i));
    return make_batch(std::move(r));
  }();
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

void logs_pipeline(benchmark::State& state, const Batch& batch) {
  lumo::access::RecordDecoder decoder;
  std::string arrow;
  // The batch lives as long as the benchmark: an owner that shares nothing.
  const std::shared_ptr<const void> owner(std::shared_ptr<const void>(), &batch);
  for (auto _ : state) {
    SignalPage<StoredLog> page;
    page.records.reserve(batch.records.size());
    for (const auto& r : batch.records) {
      auto log = decoder.decode_log(r, owner);
      if (!log) {
        state.SkipWithError(log.error().c_str());
        return;
      }
      page.records.push_back(std::move(*log));
    }
    auto frames = lumo::plugin::log_frames(std::move(page));
    if (!frames || !lumo::grafana::write_arrow_file_to(arrow, frames->front(), "A")) {
      state.SkipWithError("frame failed");
      return;
    }
    benchmark::DoNotOptimize(arrow.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.bytes));
}

void trace_pipeline(benchmark::State& state, const Batch& batch) {
  lumo::access::RecordDecoder decoder;
  std::string arrow;
  // The batch lives as long as the benchmark: an owner that shares nothing.
  const std::shared_ptr<const void> owner(std::shared_ptr<const void>(), &batch);
  for (auto _ : state) {
    SignalPage<StoredSpan> page;
    page.records.reserve(batch.records.size());
    for (const auto& r : batch.records) {
      auto span = decoder.decode_span(r, owner);
      if (!span) {
        state.SkipWithError(span.error().c_str());
        return;
      }
      page.records.push_back(std::move(*span));
    }
    auto frames = lumo::plugin::trace_frames(std::move(page), true);
    if (!frames || !lumo::grafana::write_arrow_file_to(arrow, frames->front(), "A")) {
      state.SkipWithError("frame failed");
      return;
    }
    benchmark::DoNotOptimize(arrow.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.bytes));
}

// The pipeline's parts on their own, to see where its time goes.
lumo::expected<StoredLog, std::string> decode(lumo::access::RecordDecoder& d, const std::string& r,
                                              const StoredLog*) {
  return d.decode_log(r);
}
lumo::expected<StoredSpan, std::string> decode(lumo::access::RecordDecoder& d,
                                               const std::string& r, const StoredSpan*) {
  return d.decode_span(r);
}
auto frames_of(SignalPage<StoredLog> page) { return lumo::plugin::log_frames(std::move(page)); }
auto frames_of(SignalPage<StoredSpan> page) {
  return lumo::plugin::trace_frames(std::move(page), true);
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
    records.push_back(*decode(decoder, r, static_cast<const Record*>(nullptr)));
  }
  for (auto _ : state) {
    state.PauseTiming();
    SignalPage<Record> page;
    page.records = records;
    state.ResumeTiming();
    auto frames = frames_of(std::move(page));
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

// Our half of the side-by-side figures against a Go plugin built on Grafana's SDK.
//
//   lumo_peer_side write DIR   the inputs (log records small and large, spans, one per line;
//                              the serialized 100,000-point metric answer) and the Arrow
//                              frames our pipelines make of them
//   lumo_peer_side time DIR    the CPU time per job on those files, fastest of five
//                              repetitions: "<job>_seconds: S" (and the metric answer's
//                              parse alone, "metric_parse_seconds")
//   lumo_peer_side peak DIR    peak resident memory added by one 32 MiB log page (decode,
//                              frame, Arrow bytes) over the process holding the page's bytes:
//                              "logs_large_peak_bytes: N"
//
// The Go peer (bench/peer/*.go) reads the same files and does the same jobs the way a Go
// plugin does them, so both sides work on the same bytes and report the same measures.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/retrieval.h"
#include "bench/signals/records.h"
#include "grafana/arrow/writer.h"
#include "plugin/metric_query.h"
#include "plugin/signal_frames.h"
#include "tests/support/metric_answer.h"
#include "zemtra/decode.h"

namespace {

using lumo::access::StoredLog;
using lumo::access::StoredSpan;

constexpr const char* kMetric = "system.cpu.utilization";

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Compact JSON holds no raw line break, so one record per line keeps every byte.
std::string lines_of(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& r : records) {
    out += r;
    out += '\n';
  }
  return out;
}

std::vector<std::string> records_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    out.emplace_back(text, from, end - from);
    from = end + 1;
  }
  return out;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The jobs, as the signals and metrics benchmarks run them, which is how the plugin serves a
// target: each record read in passing straight into the frame's columns, then the frame's
// Arrow file written.
template <class Record, class Builder>
void read_records(const std::vector<std::string>& records, lumo::access::RecordDecoder& decoder,
                  Builder& builder, const char* what) {
  lumo::access::RecordStream<Record> stream(builder);
  stream.expect(records.size());
  for (const auto& r : records) {
    if (auto taken = stream.take(decoder, r); !taken) fail(std::string(what) + taken.error());
  }
}

std::string logs_job(const std::vector<std::string>& records, lumo::access::RecordDecoder& decoder) {
  lumo::plugin::LogFrameBuilder builder;
  read_records<StoredLog>(records, decoder, builder, "log record: ");
  auto frames = std::move(builder).finish("");
  if (!frames) fail("log frame: " + frames.error());
  std::string arrow;
  if (!lumo::grafana::write_arrow_file_to(arrow, frames->front(), "A")) fail("log frame Arrow");
  return arrow;
}

std::string trace_job(const std::vector<std::string>& records, lumo::access::RecordDecoder& decoder) {
  lumo::plugin::TraceFrameBuilder builder;
  read_records<StoredSpan>(records, decoder, builder, "span record: ");
  auto frames = std::move(builder).finish("", true);
  if (!frames) fail("trace frame: " + frames.error());
  std::string arrow;
  if (!lumo::grafana::write_arrow_file_to(arrow, frames->front(), "A")) fail("trace frame Arrow");
  return arrow;
}

const lumo::plugin::NativeMetricQuery& plan() {
  static const lumo::plugin::NativeMetricQuery p = [] {
    lumo::plugin::Query q;
    q.metric = kMetric;
    auto built = lumo::plugin::build_native_metric_query(q, 1'700'000'000'000'000'000ULL,
                                                        1'700'000'006'000'000'000ULL,
                                                        60'000'000'000ULL);
    if (!built) fail("metric query: " + built.error());
    return std::move(*built);
  }();
  return p;
}

// The answer's bytes checked and read in place (as the plugin reads them), series, one frame
// per series and its Arrow file.
std::vector<std::string> metric_job(const std::string& answer) {
  auto checked = lumo::zemtra::WireMessage<::zemtra::v1::QueryIndexResponse>::check(answer);
  if (!checked) fail("metric answer is refused: " + checked.error());
  auto series = lumo::plugin::read_metric_series(plan(), *checked);
  if (!series) fail("metric series: " + series.error());
  std::vector<std::string> files;
  files.reserve(series->size());
  for (const auto& frame : lumo::plugin::metric_series_frames(*series, kMetric)) {
    auto file = lumo::grafana::write_arrow_file(frame, "A");
    if (!file) fail("metric frame Arrow: " + file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

// Each file behind an 8-byte little-endian length.
std::string length_prefixed(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& f : files) {
    std::uint64_t n = f.size();
    for (int i = 0; i < 8; ++i, n >>= 8) out += static_cast<char>(n & 0xff);
    out += f;
  }
  return out;
}

int write_inputs(const std::string& dir) {
  const auto small = lumo::bench::small_log_records();
  const auto large = lumo::bench::large_log_records();
  const auto spans = lumo::bench::span_records();
  const std::string answer = lumo::testing::metrics::large_ungrouped_answer(1000, 100).SerializeAsString();
  lumo::access::RecordDecoder decoder;
  const bool ok = write_file(dir + "/logs_small.jsonl", lines_of(small)) &&
                  write_file(dir + "/logs_large.jsonl", lines_of(large)) &&
                  write_file(dir + "/spans.jsonl", lines_of(spans)) &&
                  write_file(dir + "/metric_answer.pb", answer) &&
                  write_file(dir + "/logs_small.arrow", logs_job(small, decoder)) &&
                  write_file(dir + "/logs_large.arrow", logs_job(large, decoder)) &&
                  write_file(dir + "/spans.arrow", trace_job(spans, decoder)) &&
                  write_file(dir + "/metric_frames.arrows", length_prefixed(metric_job(answer)));
  if (!ok) fail("cannot write the inputs into " + dir);
  return 0;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Process CPU time per run of `job`, fastest of five repetitions of at least 0.2 s each, after
// one run to warm up: the measure the Go peer takes too.
double best_seconds(const std::function<void()>& job) {
  job();
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const double start = cpu_seconds();
    double spent = 0;
    long runs = 0;
    do {
      job();
      ++runs;
      spent = cpu_seconds() - start;
    } while (spent < 0.2);
    const double per_run = spent / static_cast<double>(runs);
    if (rep == 0 || per_run < best) best = per_run;
  }
  return best;
}

int time_jobs(const std::string& dir) {
  const auto small = records_of(read_file(dir + "/logs_small.jsonl"));
  const auto large = records_of(read_file(dir + "/logs_large.jsonl"));
  const auto spans = records_of(read_file(dir + "/spans.jsonl"));
  const std::string answer = read_file(dir + "/metric_answer.pb");
  lumo::access::RecordDecoder decoder;
  std::size_t sink = 0;
  auto report = [](const char* name, double seconds) {
    std::printf("%s_seconds: %.9f\n", name, seconds);
    std::fflush(stdout);
  };
  report("logs_small", best_seconds([&] { sink += logs_job(small, decoder).size(); }));
  report("logs_large", best_seconds([&] { sink += logs_job(large, decoder).size(); }));
  report("spans", best_seconds([&] { sink += trace_job(spans, decoder).size(); }));
  report("metric", best_seconds([&] { sink += metric_job(answer).size(); }));
  // The answer's parse on its own, to see how much of the metric job it is.
  report("metric_parse", best_seconds([&] {
    ::zemtra::v1::QueryIndexResponse response;
    if (!response.ParseFromString(answer)) fail("metric answer does not parse");
    sink += static_cast<std::size_t>(response.aggregation_results_size());
  }));
  std::fprintf(stderr, "lumo_peer_side: %zu bytes written in all\n", sink);
  return 0;
}

// A "Vm..." line of /proc/self/status, in bytes.
long long status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  fail("no " + key + " in /proc/self/status");
}

int peak(const std::string& dir) {
  const auto large = records_of(read_file(dir + "/logs_large.jsonl"));
  const long long before = status_bytes("VmRSS");
  lumo::access::RecordDecoder decoder;
  const std::string arrow = logs_job(large, decoder);
  const long long high = status_bytes("VmHWM");
  std::fprintf(stderr, "lumo_peer_side: %zu records, RSS %lld bytes before, high-water mark %lld, %zu Arrow bytes\n",
               large.size(), before, high, arrow.size());
  std::printf("logs_large_peak_bytes: %lld\n", high - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s write|time|peak DIR\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const std::string dir = argv[2];
  if (command == "write") return write_inputs(dir);
  if (command == "time") return time_jobs(dir);
  if (command == "peak") return peak(dir);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}

// Spans: ids, sampling, and the batch span processor that exports them over OTLP/HTTP.
//
// Ending a span only appends it to a bounded in-memory queue under a short lock; the export
// happens on the processor's own thread, every schedule delay or as soon as a full batch is
// waiting. A full queue drops the span (and counts it) instead of making the request wait.
//
//   auto provider = lumo::otlp::TracerProvider::create(resource, env);   // null on failure
//   auto span = provider->start_span("lumo_query", nullptr);
//   ...
//   provider->end_span(std::move(span));
//   provider->shutdown(lumo::otlp::Clock::now() + std::chrono::seconds(5));
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "plugin/otlp/env.h"
#include "plugin/otlp/http_client.h"
#include "plugin/otlp/model.h"

namespace lumo::otlp {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

struct SpanEvent {
  std::uint64_t time_unix_nano = 0;
  std::string name;
  Attributes attributes;
};

struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  SpanId parent_span_id{};
  bool has_parent = false;
  bool sampled = false;  // unsampled spans keep their ids for children but are never exported
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  Attributes attributes;
  std::vector<SpanEvent> events;
};

/// \brief Serialises spans into one ExportTraceServiceRequest body.
std::string encode_spans(const Resource& resource, const std::vector<SpanData>& spans);

struct ExportStats {
  std::atomic<std::uint64_t> exported{0};  // items delivered (2xx)
  std::atomic<std::uint64_t> failed{0};    // items whose export failed or timed out
  std::atomic<std::uint64_t> dropped{0};   // items never sent: queue full or after shutdown
};

class BatchSpanProcessor {
 public:
  BatchSpanProcessor(Resource resource, std::unique_ptr<HttpClient> client, BatchConfig cfg);
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  /// \brief Queues a finished span; never waits for the network.
  void on_end(SpanData span);
  /// \brief Exports everything queued so far; false if `deadline` passed first.
  bool force_flush(Clock::time_point deadline);
  /// \brief Flushes, then stops the worker; returns by `deadline` whatever the collector does.
  void shutdown(Clock::time_point deadline);

  const ExportStats& stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

class TracerProvider {
 public:
  /// \brief Builds the exporter from the environment; the error says why traces stay off.
  static lumo::expected<std::shared_ptr<TracerProvider>, std::string> create(Resource resource,
                                                                             const EnvLookup& env);

  TracerProvider(SamplerConfig sampler, std::unique_ptr<BatchSpanProcessor> processor);

  /// \brief A new span, child of `parent` when given (same trace, parent's sampling).
  SpanData start_span(std::string_view name, const SpanData* parent);
  /// \brief Stamps the end time and hands a sampled span to the processor.
  void end_span(SpanData span);

  bool force_flush(Clock::time_point deadline);
  void shutdown(Clock::time_point deadline);
  const ExportStats& stats() const { return processor_->stats(); }

 private:
  bool sample_root(const TraceId& id) const;
  SamplerConfig sampler_;
  std::unique_ptr<BatchSpanProcessor> processor_;
};

}  // namespace lumo::otlp

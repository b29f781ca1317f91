/*
 * Creates spans, decides which are sampled, and sends finished ones to the collector in batches.
 * TracerProvider hands out a span by value and the caller gives it back to end_span; a sampled one
 * then moves into the processor's bounded queue. A worker thread takes batches from the queue,
 * encodes them with encode_spans and posts them with the mutex released. Flush and shutdown raise
 * a counter or a flag under that mutex, wake the worker and wait for it to report back.
 */
#include "plugin/otlp/trace.h"

#include <random>

#include "otlp/v1/otlp.pb.h"
#include "plugin/otlp/wire.h"

namespace lumo::otlp {
namespace {

// W3C trace flags: bit 0 sampled; bit 8 says whether the parent is remote is known (ours are
// all local, so bit 9 stays clear).
constexpr std::uint32_t kFlagSampled = 0x01;
constexpr std::uint32_t kFlagHasIsRemote = 0x100;

template <std::size_t N>
std::array<std::uint8_t, N> random_id() {
  // Each thread seeds its own generator once, so making ids needs no lock.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::array<std::uint8_t, N> id{};
  bool nonzero = false;
  // An id of all zeros is invalid in W3C trace context, so such a draw is repeated.
  while (!nonzero) {
    for (std::size_t i = 0; i < N; i += 8) {
      const std::uint64_t r = rng();
      // One 64-bit draw fills eight bytes, lowest byte first: a span id takes one draw, a trace id
      // two.
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) id[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    for (auto b : id) nonzero = nonzero || b != 0;
  }
  return id;
}

}  // namespace

// Puts the whole batch under one resource and one scope, since all spans of a processor share
// them. It touches no shared state, so the worker can call it without the lock.
std::string encode_spans(const Resource& resource, const std::vector<SpanData>& spans) {
  v1::ExportTraceServiceRequest request;
  auto* rs = request.add_resource_spans();
  fill_resource(resource, rs->mutable_resource());
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(std::string(kScopeName));
  for (const SpanData& span : spans) {
    auto* out = ss->add_spans();
    out->set_trace_id(span.trace_id.data(), span.trace_id.size());
    out->set_span_id(span.span_id.data(), span.span_id.size());
    // Left unset for a root span; an empty parent id is how OTLP marks one.
    if (span.has_parent) out->set_parent_span_id(span.parent_span_id.data(), span.parent_span_id.size());
    // Gives 0x101 for a sampled span and 0x100 for an unsampled one.
    out->set_flags(kFlagHasIsRemote | (span.sampled ? kFlagSampled : 0));
    out->set_name(span.name);
    out->set_kind(v1::Span::SPAN_KIND_INTERNAL);
    out->set_start_time_unix_nano(span.start_unix_nano);
    out->set_end_time_unix_nano(span.end_unix_nano);
    fill_attributes(span.attributes, out->mutable_attributes());
    for (const SpanEvent& ev : span.events) {
      auto* e = out->add_events();
      e->set_time_unix_nano(ev.time_unix_nano);
      e->set_name(ev.name);
      fill_attributes(ev.attributes, e->mutable_attributes());
    }
  }
  return request.SerializeAsString();
}

// ---- batch span processor -------------------------------------------------------------------

struct BatchSpanProcessor::State {
  // Resource, client and configuration are set before the worker starts and then read without mu;
  // the queue, the flags and the flush counters need it.
  Resource resource;
  std::unique_ptr<HttpClient> client;
  BatchConfig cfg;

  std::mutex mu;
  std::condition_variable wake;  // the worker waits on this
  std::condition_variable done;  // flush and shutdown callers wait on this
  std::deque<SpanData> queue;
  bool stopping = false;
  bool stopped = false;
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;
  Clock::time_point stop_deadline = Clock::time_point::max();
  ExportStats stats;

  void run();
};

void BatchSpanProcessor::State::run() {
  std::unique_lock lock(mu);
  auto next = Clock::now() + cfg.schedule_delay;
  for (;;) {
    // Four things end the wait: the delay running out, a flush, a stop, or a full batch. The
    // condition is tested before sleeping, so whatever came in during a post is not missed.
    wake.wait_until(lock, next, [&] {
      return stopping || flush_requested != flush_done || queue.size() >= cfg.max_export_batch_size;
    });
    // Fixed for the whole pass: a flush that arrives during an ordinary pass is not counted as
    // served by it, but makes the next wait return at once.
    const bool draining = stopping || flush_requested != flush_done;
    const std::uint64_t flush_target = flush_requested;
    while (!queue.empty()) {
      if (stopping && Clock::now() >= stop_deadline) {
        // Out of time: what is left cannot be sent any more.
        stats.dropped += queue.size();
        queue.clear();
        break;
      }
      std::vector<SpanData> batch;
      const std::size_t n = std::min(queue.size(), cfg.max_export_batch_size);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        // The batch is moved out before the lock is released, so on_end can refill the queue
        // during the post. A batch whose post fails counts as failed and is not put back.
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      auto deadline = Clock::now() + cfg.export_timeout;
      if (stopping) deadline = std::min(deadline, stop_deadline);
      lock.unlock();
      const bool ok = client->post(encode_spans(resource, batch), deadline);
      (ok ? stats.exported : stats.failed) += batch.size();
      lock.lock();
      // An ordinary pass sends at least one batch, even a partial one, and goes on only while full
      // ones are waiting. With a batch size of 512 and 1100 spans queued it sends 512 twice and
      // leaves 76 for later. A flush or a stop goes on until the queue is empty.
      if (!draining && !stopping && queue.size() < cfg.max_export_batch_size) break;
    }
    if (draining) {
      // Answers the requests seen at the start of the pass, not later ones, whose spans may have
      // come after the queue was emptied.
      flush_done = std::max(flush_done, flush_target);
      done.notify_all();
    }
    if (stopping) break;
    next = Clock::now() + cfg.schedule_delay;
  }
  // Also releases flush callers whose request came too late for a pass of its own.
  stopped = true;
  done.notify_all();
}

BatchSpanProcessor::BatchSpanProcessor(Resource resource, std::unique_ptr<HttpClient> client,
                                       BatchConfig cfg)
    : state_(std::make_shared<State>()) {
  state_->resource = std::move(resource);
  state_->client = std::move(client);
  state_->cfg = cfg;
  worker_ = std::thread([state = state_] { state->run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  shutdown(Clock::now() + std::chrono::seconds(5));
}

// Does no network work on the caller's thread. When the queue is full the new span is dropped and
// the older ones stay; after a stop every span is dropped and counted.
void BatchSpanProcessor::on_end(SpanData span) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping || state_->queue.size() >= state_->cfg.max_queue_size) {
    ++state_->stats.dropped;
    return;
  }
  state_->queue.push_back(std::move(span));
  // The queue grows by one span at a time, so testing for equality wakes the worker once as a
  // batch fills up, not again for every span after it.
  if (state_->queue.size() == state_->cfg.max_export_batch_size) state_->wake.notify_one();
}

// True means that the worker finished a pass for this request or stopped, not that the collector
// accepted the spans.
bool BatchSpanProcessor::force_flush(Clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  if (state_->stopped) return state_->queue.empty();
  const std::uint64_t target = ++state_->flush_requested;
  state_->wake.notify_one();
  return state_->done.wait_until(lock, deadline, [&] {
    return state_->flush_done >= target || state_->stopped;
  });
}

// May be called again: after a join or a detach the thread is no longer joinable, so the
// destructor's own call does nothing.
void BatchSpanProcessor::shutdown(Clock::time_point deadline) {
  if (!worker_.joinable()) return;  // already shut down
  {
    std::unique_lock lock(state_->mu);
    // Only the first stop sets the deadline. From here on on_end refuses spans, so the queue can
    // only shrink while the worker drains it.
    if (!state_->stopping) {
      state_->stopping = true;
      state_->stop_deadline = deadline;
      state_->client->abort_at(deadline);
      state_->wake.notify_one();
    }
    state_->done.wait_until(lock, deadline, [&] { return state_->stopped; });
    if (!state_->stopped) {
      // A post that ignores its deadline must not hold the process: leave the worker behind.
      // It owns its state, so it can finish safely on its own.
      worker_.detach();
      return;
    }
  }
  worker_.join();
}

const ExportStats& BatchSpanProcessor::stats() const { return state_->stats; }

// ---- tracer provider ------------------------------------------------------------------------

lumo::expected<std::shared_ptr<TracerProvider>, std::string> TracerProvider::create(
    Resource resource, const EnvLookup& env) {
  auto cfg = exporter_config(Signal::traces, env);
  if (!cfg) return lumo::unexpected(cfg.error());
  auto client = HttpClient::create(*cfg);
  if (!client) return lumo::unexpected(client.error());
  auto processor = std::make_unique<BatchSpanProcessor>(std::move(resource), std::move(*client),
                                                        batch_config(env));
  return std::make_shared<TracerProvider>(sampler_config(env), std::move(processor));
}

TracerProvider::TracerProvider(SamplerConfig sampler, std::unique_ptr<BatchSpanProcessor> processor)
    : sampler_(sampler), processor_(std::move(processor)) {}

// Decides from the trace id alone, with no random draw or stored state.
bool TracerProvider::sample_root(const TraceId& id) const {
  switch (sampler_.root) {
    case SamplerConfig::Root::always_on:
      return true;
    case SamplerConfig::Root::always_off:
      return false;
    case SamplerConfig::Root::ratio: {
      if (sampler_.ratio >= 1.0) return true;
      if (sampler_.ratio <= 0.0) return false;
      // The trace id's low 8 bytes decide, so every span of a trace gets the same answer.
      std::uint64_t low = 0;
      for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | id[i];
      // Dropping 11 bits leaves 53, which a double holds exactly. A ratio of 0.25 puts the limit
      // at 2^51, so a trace is kept when the top two bits of id[8] are zero, that is when that
      // byte is below 0x40.
      return static_cast<double>(low >> 11) < sampler_.ratio * static_cast<double>(1ULL << 53);
    }
  }
  return true;
}

// The parent is read only during the call and not kept. An unsampled span still gets its ids, so
// its children can join the trace and take over the decision.
SpanData TracerProvider::start_span(std::string_view name, const SpanData* parent) {
  SpanData span;
  span.name = std::string(name);
  span.span_id = random_id<8>();
  if (parent != nullptr) {
    span.trace_id = parent->trace_id;
    span.parent_span_id = parent->span_id;
    span.has_parent = true;
    // Without parent_based the trace id decides again; as the id is shared, the answer is the same
    // as for the root.
    span.sampled = sampler_.parent_based ? parent->sampled : sample_root(span.trace_id);
  } else {
    span.trace_id = random_id<16>();
    span.sampled = sample_root(span.trace_id);
  }
  span.start_unix_nano = unix_nanos_now();
  return span;
}

void TracerProvider::end_span(SpanData span) {
  // The wall clock can be set back while a span runs; the end is then raised to the start, so a
  // duration is never negative.
  span.end_unix_nano = std::max(unix_nanos_now(), span.start_unix_nano);
  // An unsampled span ends here and does not show up in the statistics as dropped.
  if (span.sampled) processor_->on_end(std::move(span));
}

bool TracerProvider::force_flush(Clock::time_point deadline) {
  return processor_->force_flush(deadline);
}

void TracerProvider::shutdown(Clock::time_point deadline) { processor_->shutdown(deadline); }

}  // namespace lumo::otlp

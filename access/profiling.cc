#include "access/profiling.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace lumo::access {
namespace {

// Ids are unique per process, not dense per request: every phase and every scope takes the
// next value, whichever request it belongs to.
std::atomic<std::uint64_t> g_request_counter{0};
std::atomic<std::uint64_t> g_phase_counter{0};

// The subscriber is installed once and never replaced, so readers only need the raw pointer;
// the owning handle keeps it alive for the rest of the process.
std::atomic<Subscriber*> g_subscriber{nullptr};

bool read_switch() {
  const char* value = std::getenv("LUMO_PROFILE");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

constexpr std::string_view kPhaseSpan = "lumo_phase";
constexpr std::string_view kQuerySpan = "lumo_query";
constexpr std::string_view kPhaseMessage = "Lumo query phase";

void emit_phase_event(const ProfilePhase& phase, Subscriber* sub, SpanRef span,
                      std::string_view event, std::string_view outcome,
                      std::chrono::steady_clock::duration elapsed, std::uint64_t items,
                      std::uint64_t bytes, std::uint64_t decode_us) {
  const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const std::array<Field, 9> fields{{
      {"request_id", FieldValue::of_u64(phase.request_id())},
      {"phase_id", FieldValue::of_u64(phase.phase_id())},
      {"phase", FieldValue::of_text(phase.name())},
      {"event", FieldValue::of_text(event)},
      {"outcome", FieldValue::of_text(outcome)},
      {"elapsed_us", FieldValue::of_u64(elapsed_us > 0 ? static_cast<std::uint64_t>(elapsed_us) : 0)},
      {"items", FieldValue::of_u64(items)},
      {"bytes", FieldValue::of_u64(bytes)},
      {"decode_us", FieldValue::of_u64(decode_us)},
  }};
  sub->event(EventRecord{kProfileTarget, Level::info, kPhaseMessage, fields, span});
}

void emit_metrics_event(const ProfilePhase& phase, Subscriber* sub, SpanRef span,
                        std::string_view outcome, std::chrono::steady_clock::duration elapsed,
                        std::uint64_t items, std::uint64_t bytes, std::uint64_t decode_us) {
  double duration_ms = 0;
  if (elapsed.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    duration_ms = (static_cast<double>(secs.count()) +
                   static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  }
  const std::array<Field, 7> fields{{
      {"phase", FieldValue::of_text(phase.name())},
      {"outcome", FieldValue::of_text(outcome)},
      {"histogram.lumo.phase.duration_ms", FieldValue::of_f64(duration_ms)},
      {"histogram.lumo.phase.decode_ms", FieldValue::of_f64(static_cast<double>(decode_us) / 1000.0)},
      {"monotonic_counter.lumo.phase.operations", FieldValue::of_u64(1)},
      {"monotonic_counter.lumo.phase.items", FieldValue::of_u64(items)},
      {"monotonic_counter.lumo.phase.bytes", FieldValue::of_u64(bytes)},
  }};
  sub->event(EventRecord{kProfileTarget, Level::info, {}, fields, span});
}

}  // namespace

namespace detail {
// The owning handle of the installed subscriber. External linkage keeps the store to it from
// being optimised away, so leak checkers see the subscriber as reachable, which it is.
std::shared_ptr<Subscriber>* g_subscriber_owner = nullptr;
}  // namespace detail

bool install_subscriber(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  Subscriber* expected = nullptr;
  Subscriber* raw = subscriber.get();
  if (!g_subscriber.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    return false;
  }
  // Deliberately never freed: phases may still be closing on other threads while the process
  // exits, and a destroyed subscriber must never be reached from them.
  detail::g_subscriber_owner = new std::shared_ptr<Subscriber>(std::move(subscriber));
  return true;
}

Subscriber* installed_subscriber() { return g_subscriber.load(std::memory_order_acquire); }

void emit_event(const EventRecord& event) {
  if (Subscriber* sub = installed_subscriber()) sub->event(event);
}

bool profiling_enabled() {
  static const bool enabled = read_switch();
  return enabled;
}

ProfilingCounters profiling_counters() {
  return {g_request_counter.load(), g_phase_counter.load()};
}

ProfilePhase start_phase(const QueryContext& ctx, std::string_view name) {
  ProfilePhase phase;
  if (!profiling_enabled()) {
    phase.start_ = std::chrono::steady_clock::now();
    return phase;
  }
  phase.enabled_ = true;
  phase.request_id_ = ctx.in_query_scope ? ctx.request_id : g_request_counter.fetch_add(1);
  phase.name_.assign(name);
  Subscriber* sub = installed_subscriber();
  if (sub != nullptr) {
    // `outcome` is left out until the end event records it, so a span that never ends
    // explicitly carries no outcome at all.
    const std::array<Field, 1> fields{{{"phase", FieldValue::of_text(name)}}};
    phase.span_ =
        sub->open_span(SpanOpen{kProfileTarget, Level::info, kPhaseSpan, fields, ctx.span});
  }
  phase.phase_id_ = g_phase_counter.fetch_add(1);
  phase.start_ = std::chrono::steady_clock::now();
  record_phase_event(phase, "start", "pending");
  return phase;
}

void record_phase_event(ProfilePhase& phase, std::string_view event, std::string_view outcome) {
  if (!phase.enabled_) return;
  Subscriber* sub = installed_subscriber();
  if (sub == nullptr) return;
  auto elapsed = std::chrono::steady_clock::now() - phase.start_;
  if (elapsed.count() < 0) elapsed = {};
  emit_phase_event(phase, sub, phase.span_, event, outcome, elapsed, phase.items_, phase.bytes_,
                   phase.decode_us_);
  if (event == "end") {
    if (phase.span_ != nullptr) {
      sub->record(phase.span_, Field{"outcome", FieldValue::of_text(outcome)});
    }
    emit_metrics_event(phase, sub, phase.span_, outcome, elapsed, phase.items_, phase.bytes_,
                       phase.decode_us_);
  }
}

void finish_phase(ProfilePhase& phase) {
  phase.finished_ = true;
  if (phase.span_ != nullptr) {
    if (Subscriber* sub = installed_subscriber()) sub->close_span(phase.span_);
    phase.span_ = nullptr;
  }
}

void ProfilePhase::interrupt() noexcept {
  record_phase_event(*this, "end", "interrupted");
  finish_phase(*this);
}

QueryScope::QueryScope() {
  if (!profiling_enabled()) return;
  ctx_.in_query_scope = true;
  ctx_.request_id = g_request_counter.fetch_add(1);
  if (Subscriber* sub = installed_subscriber()) {
    const std::array<Field, 1> fields{{{"request_id", FieldValue::of_u64(ctx_.request_id)}}};
    ctx_.span = sub->open_span(SpanOpen{kProfileTarget, Level::info, kQuerySpan, fields, nullptr});
  }
}

QueryScope::~QueryScope() {
  if (ctx_.span != nullptr) {
    if (Subscriber* sub = installed_subscriber()) sub->close_span(ctx_.span);
  }
}

}  // namespace lumo::access

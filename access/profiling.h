// Query phase profiling: named phases with start/end events, spans and metrics.
//
// With profiling off (LUMO_PROFILE is not exactly "1") a phase costs one monotonic clock
// reading and nothing else: no allocation, no span, no event, no id.
//
//   lumo::access::QueryContext ctx;                       // no query scope
//   auto phase = lumo::access::start_phase(ctx, "datasource_connect");
//   ...
//   lumo::access::record_phase_event(phase, "end", "ok");
//   lumo::access::finish_phase(phase);
//
//   lumo::access::run_in_query_scope([&](const lumo::access::QueryContext& scoped) {
//     auto target = lumo::access::start_phase(scoped, "grafana_target");
//     ...
//   });
//
// The phases speak to a process-wide structured-event sink (`Subscriber`, below). This library
// only defines that interface; the plugin installs the real one at start-up (standard-error
// lines, OTLP spans and metrics). Nothing is recorded until a subscriber is installed.
//
// Request-scoped values travel in `QueryContext`, which the caller passes down explicitly, so a
// target's request id follows its work across threads and never leaks into other work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::access {

// ---------------------------------------------------------------------------------------------
// Structured events
// ---------------------------------------------------------------------------------------------

/// \brief The target every self-observability span and event carries.
inline constexpr std::string_view kProfileTarget = "lumo_profile";

enum class Level : std::uint8_t { trace, debug, info, warn, error };

/// \brief An opaque span handle owned by the installed subscriber; null when nobody wants it.
using SpanRef = void*;

/// \brief One typed field value. Text borrows its bytes for the duration of the call.
struct FieldValue {
  enum class Kind : std::uint8_t { u64, f64, boolean, text };
  Kind kind = Kind::u64;
  std::uint64_t u64 = 0;
  double f64 = 0;
  bool boolean = false;
  std::string_view text;

  static constexpr FieldValue of_u64(std::uint64_t v) { return {Kind::u64, v, 0, false, {}}; }
  static constexpr FieldValue of_f64(double v) { return {Kind::f64, 0, v, false, {}}; }
  static constexpr FieldValue of_bool(bool v) { return {Kind::boolean, 0, 0, v, {}}; }
  static constexpr FieldValue of_text(std::string_view v) { return {Kind::text, 0, 0, false, v}; }
};

struct Field {
  std::string_view name;
  FieldValue value;
};

/// \brief A span being opened: its fields in declaration order and its parent (may be null).
struct SpanOpen {
  std::string_view target;
  Level level = Level::info;
  std::string_view name;
  std::span<const Field> fields;
  SpanRef parent = nullptr;
};

/// \brief One event. `message` is empty for events that carry only fields.
struct EventRecord {
  std::string_view target;
  Level level = Level::info;
  std::string_view message;
  std::span<const Field> fields;
  SpanRef parent = nullptr;  // the span the event belongs to, if any
};

/// \brief The process-wide sink of spans and events. Implementations must be thread-safe.
///
/// `open_span` returns a handle that stays valid until `close_span` is called with it; the
/// caller closes every non-null handle exactly once and uses none after closing it.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual SpanRef open_span(const SpanOpen& span) = 0;
  virtual void record(SpanRef span, const Field& field) = 0;
  virtual void event(const EventRecord& event) = 0;
  virtual void close_span(SpanRef span) = 0;
};

/// \brief Installs the process-wide subscriber. Returns false (and keeps the existing one)
/// when one is already installed. The subscriber lives until the process ends.
bool install_subscriber(std::shared_ptr<Subscriber> subscriber);

/// \brief The installed subscriber, or null.
Subscriber* installed_subscriber();

/// \brief Sends one event to the installed subscriber, if any.
void emit_event(const EventRecord& event);

// ---------------------------------------------------------------------------------------------
// Phases
// ---------------------------------------------------------------------------------------------

/// \brief Request-scoped values of one query target; passed explicitly down the call chain.
struct QueryContext {
  bool in_query_scope = false;  // request ids start at 0, so presence needs its own flag
  std::uint64_t request_id = 0;
  SpanRef span = nullptr;  // the enclosing lumo_query span, when one is open
};

/// \brief Whether LUMO_PROFILE was exactly "1" when first asked (cached for the process).
bool profiling_enabled();

/// \brief Values the two process-wide id counters would hand out next.
struct ProfilingCounters {
  std::uint64_t next_request_id = 0;
  std::uint64_t next_phase_id = 0;
};
ProfilingCounters profiling_counters();

class ProfilePhase;
ProfilePhase start_phase(const QueryContext& ctx, std::string_view name);
void record_phase_event(ProfilePhase& phase, std::string_view event, std::string_view outcome);
void finish_phase(ProfilePhase& phase);

/// \brief One measured phase. Move-only; dropping it unfinished records `end` / `interrupted`.
class ProfilePhase {
 public:
  ProfilePhase() = default;
  ProfilePhase(ProfilePhase&& other) noexcept { take(other); }
  ProfilePhase& operator=(ProfilePhase&& other) noexcept {
    if (this != &other) {
      if (enabled_ && !finished_) interrupt();
      take(other);
    }
    return *this;
  }
  ProfilePhase(const ProfilePhase&) = delete;
  ProfilePhase& operator=(const ProfilePhase&) = delete;
  ~ProfilePhase() {
    if (enabled_ && !finished_) interrupt();
  }

  bool enabled() const { return enabled_; }
  bool finished() const { return finished_; }
  std::uint64_t request_id() const { return request_id_; }
  std::uint64_t phase_id() const { return phase_id_; }
  std::string_view name() const { return name_; }
  std::chrono::steady_clock::time_point start() const { return start_; }

  /// \brief Accumulators reported with every event and metrics record of the phase.
  void add_items(std::uint64_t n) { items_ += n; }
  void add_bytes(std::uint64_t n) { bytes_ += n; }
  void add_decode_time(std::chrono::microseconds d) {
    if (d.count() > 0) decode_us_ += static_cast<std::uint64_t>(d.count());
  }

 private:
  friend ProfilePhase start_phase(const QueryContext&, std::string_view);
  friend void record_phase_event(ProfilePhase&, std::string_view, std::string_view);
  friend void finish_phase(ProfilePhase&);

  void take(ProfilePhase& other) noexcept {
    start_ = other.start_;
    enabled_ = std::exchange(other.enabled_, false);
    finished_ = std::exchange(other.finished_, true);
    request_id_ = other.request_id_;
    phase_id_ = other.phase_id_;
    items_ = other.items_;
    bytes_ = other.bytes_;
    decode_us_ = other.decode_us_;
    name_ = std::move(other.name_);
    span_ = std::exchange(other.span_, nullptr);
  }
  void interrupt() noexcept;

  std::chrono::steady_clock::time_point start_{};
  bool enabled_ = false;
  bool finished_ = false;
  std::uint64_t request_id_ = 0;
  std::uint64_t phase_id_ = 0;
  std::uint64_t items_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t decode_us_ = 0;
  std::string name_;
  SpanRef span_ = nullptr;
};

/// \brief The `lumo_query` span of one target and the context that carries its request id.
/// Empty (and free) when profiling is off.
class QueryScope {
 public:
  QueryScope();
  ~QueryScope();
  QueryScope(const QueryScope&) = delete;
  QueryScope& operator=(const QueryScope&) = delete;
  const QueryContext& context() const { return ctx_; }

 private:
  QueryContext ctx_;
};

/// \brief Runs work(ctx) inside a lumo_query span with a fresh request id when profiling is
/// on; otherwise runs work with an empty context. The span closes when work returns.
template <class F>
decltype(auto) run_in_query_scope(F&& work) {
  QueryScope scope;
  return std::forward<F>(work)(scope.context());
}

}  // namespace lumo::access

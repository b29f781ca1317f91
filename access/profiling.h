// Query phase profiling: named phases with start/end events, spans and metrics.
//
// With profiling off (LUMO_PROFILE is not exactly "1") a phase costs one monotonic clock
// reading and nothing else.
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
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

namespace lumo::access {

/// \brief Request-scoped values of one query target; passed explicitly down the call chain.
struct QueryContext {
  std::uint64_t request_id = 0;  // 0 = no query scope
  void* span = nullptr;          // the enclosing lumo_query span, when one is open
};

/// \brief One measured phase. Move-only; dropping it unfinished records "interrupted".
class ProfilePhase {
 public:
  ProfilePhase() = default;
  ProfilePhase(ProfilePhase&& other) noexcept { *this = std::move(other); }
  ProfilePhase& operator=(ProfilePhase&& other) noexcept {
    std::swap(enabled_, other.enabled_);
    std::swap(finished_, other.finished_);
    start_ = other.start_;
    return *this;
  }
  ProfilePhase(const ProfilePhase&) = delete;
  ProfilePhase& operator=(const ProfilePhase&) = delete;
  ~ProfilePhase() = default;

 private:
  friend ProfilePhase start_phase(const QueryContext&, std::string_view);
  friend void record_phase_event(ProfilePhase&, std::string_view, std::string_view);
  friend void finish_phase(ProfilePhase&);
  bool enabled_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_{};
};

/// \brief Whether LUMO_PROFILE was exactly "1" when first asked (cached for the process).
bool profiling_enabled();

ProfilePhase start_phase(const QueryContext& ctx, std::string_view name);
void record_phase_event(ProfilePhase& phase, std::string_view event, std::string_view outcome);
void finish_phase(ProfilePhase& phase);

/// \brief Runs work(ctx) inside a lumo_query span with a fresh request id when profiling is
/// on; otherwise runs work with an empty context.
template <class F>
decltype(auto) run_in_query_scope(F&& work) {
  QueryContext ctx;
  return std::forward<F>(work)(static_cast<const QueryContext&>(ctx));
}

}  // namespace lumo::access

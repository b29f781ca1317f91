// Cancellation of the call a thread is serving, and of all work when the process stops.
//
// Grafana gives up on calls (a panel closed, a dashboard refreshed, its own time limit) and
// stops the plugin; either way the work done for it must end quickly, store calls included.
// The serving layer installs one CallScope per call on the thread that runs it; every layer
// below asks `call_cancelled()` at its waiting points (store calls, lock waits, between
// batches and targets). The scope lives on the serving thread because all of a call's work
// runs on that thread, so nothing has to carry it through the layers in between.
//
//   lumo::CallScope scope([&] { return server_context->IsCancelled(); });
//   ...
//   if (lumo::call_cancelled()) return stop_here();   // the caller left, or the process stops
//
//   lumo::request_process_stop();   // Shutdown / SIGTERM: every scope now reads cancelled
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string_view>

namespace lumo {

/// \brief How often waiting points look at the cancellation: short enough that a cancelled
/// call stops its store call within a few of these, long enough to cost nothing.
inline constexpr std::chrono::milliseconds kCancelPollInterval{10};

/// \brief The message of work that stopped because its call was cancelled.
inline constexpr std::string_view kCallCancelled = "call cancelled";

namespace detail {
inline std::atomic<bool> process_stopping{false};
struct ScopeState {
  const std::function<bool()>* probe = nullptr;
  bool seen = false;  // once cancelled, always cancelled: probes need not be asked again
};
inline thread_local ScopeState current_scope;
}  // namespace detail

/// \brief Marks every call, present and future, as cancelled (the process is stopping).
inline void request_process_stop() { detail::process_stopping.store(true, std::memory_order_release); }

/// \brief Whether the process has been asked to stop.
inline bool process_stopping() { return detail::process_stopping.load(std::memory_order_acquire); }

/// \brief Whether the call this thread serves is cancelled (or the process is stopping).
/// Without a scope only the process stop counts.
inline bool call_cancelled() {
  if (process_stopping()) return true;
  detail::ScopeState& s = detail::current_scope;
  if (s.seen) return true;
  if (s.probe != nullptr && (*s.probe)()) s.seen = true;
  return s.seen;
}

/// \brief Installs the cancellation of one call on this thread for the scope's life.
class CallScope {
 public:
  explicit CallScope(std::function<bool()> probe) : probe_(std::move(probe)) {
    saved_ = detail::current_scope;
    detail::current_scope = {&probe_, false};
  }
  ~CallScope() { detail::current_scope = saved_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::function<bool()> probe_;
  detail::ScopeState saved_;
};

}  // namespace lumo

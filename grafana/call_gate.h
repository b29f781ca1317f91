// The bound on calls the plugin works on at once.
//
// Every call holds memory in proportion to its answer (a log page may be 32 MiB of records, and
// its frame as much again), so the number that run together bounds the process. Calls beyond
// `running` wait their turn in arrival order; beyond `running + waiting` a call is refused at
// once with a clear message rather than queued without end. A waiting call whose caller gives
// up leaves the queue. A gate may start held, so that calls arriving while the process still
// sets up (its telemetry, after the listener is up) wait for it instead of going unobserved.
//
//   CallGate gate({.running = 64, .waiting = 192});
//   auto pass = gate.enter([&] { return ctx->IsCancelled(); });
//   if (!pass) return busy(pass.error());     // "plugin busy: ..." or the call was cancelled
//   ... the call's work; the pass lets the next call in when it goes ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/expected.h"

namespace lumo::grafana {

class CallGate {
 public:
  struct Limits {
    std::size_t running = 64;
    std::size_t waiting = 192;
  };

  /// \brief Why a call did not get in.
  enum class Refusal : std::uint8_t { busy, cancelled };

  /// \brief Held while a call runs; letting it go admits the next waiting call.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave();
    }

   private:
    friend class CallGate;
    explicit Pass(CallGate* g) : gate_(g) {}
    CallGate* gate_ = nullptr;
  };

  /// \brief Called with no call left running (for work best done when idle).
  using IdleHook = std::function<void()>;

  explicit CallGate(Limits limits, IdleHook on_idle = {})
      : limits_(limits), on_idle_(std::move(on_idle)) {}

  /// \brief Admits the call now, after waiting its turn, or refuses it. `cancelled` is asked
  /// while the call waits.
  lumo::expected<Pass, Refusal> enter(const std::function<bool()>& cancelled) {
    std::unique_lock lock(mu_);
    if (!held_ && running_ < limits_.running && waiting_ == 0) {
      ++running_;
      return Pass(this);
    }
    if (waiting_ >= limits_.waiting) return lumo::unexpected(Refusal::busy);
    const std::uint64_t ticket = next_ticket_++;
    ++waiting_;
    for (;;) {
      if (!held_ && ticket == serving_ && running_ < limits_.running) {
        --waiting_;
        ++serving_;
        skip_abandoned();
        ++running_;
        cv_.notify_all();  // the next ticket may fit too
        return Pass(this);
      }
      if (cancelled()) {
        --waiting_;
        abandoned_.push_back(ticket);
        skip_abandoned();
        cv_.notify_all();
        return lumo::unexpected(Refusal::cancelled);
      }
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  std::size_t running() {
    std::lock_guard lock(mu_);
    return running_;
  }

  /// \brief Admits no call until open(); calls that arrive meanwhile wait in arrival order
  /// (and count as waiting).
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  /// \brief Admits the waiting calls, and every call after them.
  void open() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  /// \brief The message of a call refused because too many are in flight.
  std::string busy_message() const {
    return "plugin busy: more than " + std::to_string(limits_.running + limits_.waiting) +
           " calls in flight; try again shortly";
  }

 private:
  void leave() {
    bool idle = false;
    {
      std::lock_guard lock(mu_);
      --running_;
      idle = running_ == 0 && waiting_ == 0;
    }
    cv_.notify_all();
    if (idle && on_idle_) on_idle_();
  }

  // Tickets of waiters that gave up are passed over when their turn comes.
  void skip_abandoned() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it == serving_) {
          ++serving_;
          abandoned_.erase(it);
          moved = true;
          break;
        }
      }
    }
  }

  Limits limits_;
  IdleHook on_idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::vector<std::uint64_t> abandoned_;
};

}  // namespace lumo::grafana

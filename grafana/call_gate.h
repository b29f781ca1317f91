// The bound on calls the plugin works on at once, shared out by data source.
//
// Every call holds memory and a thread while it runs, so the number that run together bounds
// the process. Calls beyond `running` wait their turn in arrival order; beyond
// `running + waiting` a call is refused at once with a clear message rather than queued without
// end. A waiting call whose caller gives up leaves the queue. A gate may start held, so that
// calls arriving while the process still sets up (its telemetry, after the listener is up) wait
// for it instead of going unobserved.
//
// One process serves every data source of every organisation, and a call that hangs on its
// store cannot be taken back once it holds a place. So no one data source may take every
// place: it runs at most `datasource_running` calls and has at most `datasource_in_flight`
// running or waiting; past the first its calls wait (and do not hold up the calls of others
// behind them), past the second they are refused naming the data source. With the default
// shares a lone data source keeps 48 of the 64 running places and 192 of the 256 in flight,
// and whatever the callers of one data source do, 16 running and 48 waiting places stay for
// the others: enough for 16 callers of another data source to run as if alone. (Shares are by
// data source, not by store: two data sources of one stalled store can take every place.)
//
// What the shares cost (bench/neighbours, 64 callers on one data source against the same
// callers over four, on a shared 15-core machine): nothing while the plugin and the store
// keep the cores busy (0.94-0.98, where the plugin without shares read 0.81-0.85: the one
// store connection of a lone data source is likelier the limit than its places); a store
// slow enough that its latency alone bounds the calls (200 ms per index query) holds a lone
// data source to its 48 places, 0.80 against 1.02. Beside 256 hung callers of a stalled
// store, the other's p99 reads 0.76-1.38 of alone.
//
//   CallGate gate({.running = 64, .waiting = 192});
//   const DatasourceKey key{.org = 1, .uid = "ds"};
//   auto pass = gate.enter(key, [&] { return ctx->IsCancelled(); });
//   if (!pass) return busy(gate.refusal_message(pass.error(), key));  // or cancelled
//   ... the call's work; the pass lets the next call in when it goes ...
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/expected.h"

namespace lumo::grafana {

/// \brief Whose call it is: one data source (its uid) of one organisation, as the call's plugin
/// context names them.
struct DatasourceKey {
  std::int64_t org = 0;
  std::string uid;
  bool operator==(const DatasourceKey&) const = default;
};

class CallGate {
 public:
  struct Limits {
    std::size_t running = 64;
    std::size_t waiting = 192;
    /// One data source's share: the calls it may run at once, and those it may have running
    /// or waiting.
    std::size_t datasource_running = 48;
    std::size_t datasource_in_flight = 192;
  };

  /// \brief Why a call did not get in: the gate is full, the call's data source has its whole
  /// share in flight, or the caller left while the call waited.
  enum class Refusal : std::uint8_t { busy, datasource_busy, cancelled };

 private:
  struct Share {
    std::size_t running = 0;
    std::size_t waiting = 0;
  };
  struct KeyHash {
    std::size_t operator()(const DatasourceKey& k) const noexcept;
  };
  using Shares = std::unordered_map<DatasourceKey, Share, KeyHash>;
  using Entry = Shares::value_type;

 public:
  /// \brief Held while a call runs; letting it go admits the next waiting call.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(other.gate_), entry_(other.entry_) {
      other.gate_ = nullptr;
    }
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->leave(*entry_);
    }

   private:
    friend class CallGate;
    Pass(CallGate* g, Entry* e) : gate_(g), entry_(e) {}
    CallGate* gate_ = nullptr;
    Entry* entry_ = nullptr;
  };

  /// \brief Called with no call left running or waiting (for work best done when idle).
  using IdleHook = std::function<void()>;

  explicit CallGate(Limits limits, IdleHook on_idle = {})
      : limits_(limits), on_idle_(std::move(on_idle)) {}
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  /// \brief Admits the call now, after waiting its turn, or refuses it. `cancelled` is asked
  /// while the call waits.
  lumo::expected<Pass, Refusal> enter(const DatasourceKey& key,
                                      const std::function<bool()>& cancelled);

  /// \brief Admits the call only if it can run at once; it never waits here.
  std::optional<Pass> try_enter(const DatasourceKey& key);

  /// \brief Calls running, in all or of one data source.
  std::size_t running();
  std::size_t running(const DatasourceKey& key);

  /// \brief Admits no call until open(); calls that arrive meanwhile wait in arrival order
  /// (and count as waiting).
  void hold();
  /// \brief Admits the waiting calls, and every call after them.
  void open();

  /// \brief The message of a call refused because too many are in flight.
  std::string busy_message() const;
  /// \brief The message of a call refused because its data source has its whole share in
  /// flight. The uid is shown, cut short if long; no secret is part of a key.
  std::string datasource_busy_message(const DatasourceKey& key) const;
  /// \brief The message for `why` a call of `key` was refused.
  std::string refusal_message(Refusal why, const DatasourceKey& key) const;

 private:
  struct Waiter {
    explicit Waiter(Entry* e) : entry(e) {}
    Entry* entry;
    bool admitted = false;
    std::condition_variable cv;
  };

  Entry& entry_for(const DatasourceKey& key);  // with mu_ held
  void forget_if_unused(Entry& entry);         // with mu_ held
  bool may_run(const Share& share) const;      // with mu_ held
  void admit_waiters();                        // with mu_ held
  void leave(Entry& entry);

  Limits limits_;
  IdleHook on_idle_;
  std::mutex mu_;
  bool held_ = false;
  std::size_t running_ = 0;
  std::list<Waiter*> queue_;  // arrival order
  // Only data sources with a call running or waiting have an entry, so uids that come and go
  // do not pile up. Entries never move while they exist: passes and waiters point at them.
  Shares shares_;
};

}  // namespace lumo::grafana

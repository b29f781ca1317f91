// The process-wide budget in bytes for answers in flight.
//
// The call gate bounds how many calls run, not how much they hold: a log page may read 32 MiB
// of records and build a frame as large, and a caller that reads its answers slowly keeps
// every built answer in memory until it is sent. Each data or resource call gets an Account
// (a lumo::CallMemory, base/call_memory.h) that the layers below charge before they read, and
// that the serving layer settles to the answer's size and keeps until gRPC has sent it. A
// reservation that does not fit waits in arrival order, honouring its caller's cancellation,
// and fails past `max_wait` with a message that names the budget. No data source may hold more
// than its share (all but an eighth of the budget): its slow readers or hung calls cannot
// take the room another data source's calls need, and a waiter held back only by its own data
// source's share lets the others' waiters pass. When every call that holds bytes is itself
// waiting (nothing would ever be given back), one is let through anyway, a call already
// holding bytes before a new one (finishing work gives memory back, starting work takes
// more): a call larger than the whole budget runs alone rather than never.
//
//   AnswerBudget budget({.bytes = default_answer_budget_bytes()});
//   AnswerBudget::Account account(budget, [&] { return ctx->IsCancelled(); });
//   lumo::CallMemoryScope scope(account);
//   ... the call's work reserves through lumo::ReservedBytes ...
//   account.settle(2 * response.ByteSizeLong());   // held until the call is done
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/call_memory.h"

namespace lumo::grafana {

/// \brief The budget in force when none is set: LUMO_ANSWER_BUDGET_MIB when it is set and
/// valid, otherwise a quarter of the memory the process may use (the cgroup's limit or the
/// machine's memory, whichever is smaller), between 64 MiB and 512 MiB.
std::size_t default_answer_budget_bytes();

class AnswerBudget {
 public:
  struct Limits {
    std::size_t bytes = 512u << 20;
    /// How long one reservation may wait for room before the call fails.
    std::chrono::milliseconds max_wait{30'000};
  };

  /// \brief What one data source may hold of the budget: all but an eighth, which stays for
  /// the others (see share_bytes()).
  static constexpr std::size_t kOthersPart = 8;

  class Account final : public lumo::CallMemory {
   public:
    /// `source` names the data source the call works for (datasource_key() of the serving
    /// layer); calls of no data source share the empty name, which no share holds back.
    Account(AnswerBudget& budget, std::function<bool()> cancelled, std::string source = {})
        : budget_(budget), cancelled_(std::move(cancelled)), source_(std::move(source)) {}
    ~Account() override { settle(0); }
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    lumo::expected<void, std::string> reserve(std::size_t bytes) override;
    void release(std::size_t bytes) override;
    void count(std::size_t bytes) override;
    /// \brief Holds exactly `bytes` from now on, without waiting: memory that already exists
    /// (a built answer) is counted whether or not it fits.
    void settle(std::size_t bytes);

    /// \brief Whether a reservation failed because the budget stayed full.
    bool exhausted() const { return !exhausted_message_.empty(); }
    const std::string& exhausted_message() const { return exhausted_message_; }
    std::size_t held() const;

   private:
    friend class AnswerBudget;
    AnswerBudget& budget_;
    std::function<bool()> cancelled_;
    std::string source_;
    std::size_t held_ = 0;  // guarded by the budget's lock
    std::string exhausted_message_;
  };

  explicit AnswerBudget(Limits limits) : limits_(limits) {}

  std::size_t capacity() const { return limits_.bytes; }
  /// \brief The most one data source may hold while anyone else could still need room.
  std::size_t share_bytes() const { return limits_.bytes - limits_.bytes / kOthersPart; }
  std::size_t in_use();
  /// \brief What the calls of data source `source` hold.
  std::size_t in_use_of(const std::string& source);
  /// \brief Reservations waiting for room.
  std::size_t waiting();
  /// \brief The message of a call that waited `max_wait` for room.
  std::string exhausted_message() const;

 private:
  enum class Outcome : std::uint8_t { granted, cancelled, exhausted };
  struct Waiter {
    Account* account;
    std::size_t bytes;
    bool holder;  // the account held bytes when it began to wait
    bool granted = false;
  };
  Outcome take(Account& account, std::size_t bytes);
  void give(Account& account, std::size_t bytes);  // with the lock held
  void add(Account& account, std::size_t bytes);   // with the lock held
  void grant(std::list<Waiter*>::iterator it);     // with the lock held
  void serve_waiters();                            // with the lock held

  Limits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t in_use_ = 0;
  std::size_t holders_ = 0;          // accounts holding bytes
  std::size_t waiting_holders_ = 0;  // of those, the ones waiting for more
  std::list<Waiter*> waiters_;       // in arrival order
  std::unordered_map<std::string, std::size_t> source_in_use_;  // only sources holding bytes
};

/// \brief The budget's limits from the environment: LUMO_ANSWER_BUDGET_MIB, a whole number of
/// MiB from 1 to 1048576 (unset or empty: default_answer_budget_bytes()), and
/// LUMO_ANSWER_BUDGET_WAIT_MS, a whole number of milliseconds from 0 to 86400000 (0: a
/// reservation that does not fit fails at once; unset or empty: 30 s, Grafana's own
/// data-source time-out, after which nobody is waiting for the answer any more). Anything else
/// in either is refused with a message that names the variable: a budget the operator did not
/// ask for is worse than a plugin that does not start.
lumo::expected<AnswerBudget::Limits, std::string> answer_budget_limits_from_env();

}  // namespace lumo::grafana

#include "grafana/answer_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/cancel.h"

namespace lumo::grafana {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSmallest = 64 * kMiB;
constexpr std::size_t kLargest = 512 * kMiB;

// The first number of a file ("max" and unreadable files give 0).
std::size_t file_number(const char* path) {
  std::ifstream in(path);
  unsigned long long v = 0;
  if (!(in >> v)) return 0;
  return static_cast<std::size_t>(v);
}

std::size_t machine_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  unsigned long long kib = 0;
  std::string unit;
  // Reads name, number and unit triples; on Linux MemTotal is the first line, so the loop normally
  // ends on its first pass.
  while (in >> key >> kib >> unit) {
    if (key == "MemTotal:") return static_cast<std::size_t>(kib) * 1024;
  }
  return 0;
}

}  // namespace

namespace {

constexpr std::uint64_t kLargestSettingMiB = std::uint64_t{1} << 20;  // 1 TiB
constexpr std::uint64_t kLongestWaitMs = 86'400'000;                  // a day

// The budget a quarter of the memory the process may use allows.
std::size_t memory_budget_bytes() {
  std::size_t limit = machine_memory();
  for (const char* cgroup : {"/sys/fs/cgroup/memory.max",
                             "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const std::size_t v = file_number(cgroup);
    if (v > 0 && (limit == 0 || v < limit)) limit = v;
  }
  if (limit == 0) return kLargest;
  return std::clamp(limit / 4, kSmallest, kLargest);
}

// A setting of decimal digits only (no sign, no unit, no blanks) within [least, most]; nullopt
// when unset or empty, the refusal's text otherwise.
lumo::expected<std::optional<std::uint64_t>, std::string> whole_number_setting(
    const char* name, std::uint64_t least, std::uint64_t most, std::string_view unit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::optional<std::uint64_t>();
  const std::string_view s(text);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  const bool digits_only = std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only || ec != std::errc() || end != s.data() + s.size() || v < least || v > most) {
    return lumo::unexpected(std::string(name) + " must be a whole number of " + std::string(unit) +
                            " from " + std::to_string(least) + " to " + std::to_string(most));
  }
  return std::optional<std::uint64_t>(v);
}

lumo::expected<std::optional<std::uint64_t>, std::string> budget_mib_setting() {
  return whole_number_setting("LUMO_ANSWER_BUDGET_MIB", 1, kLargestSettingMiB, "MiB");
}

}  // namespace

std::size_t default_answer_budget_bytes() {
  if (auto mib = budget_mib_setting(); mib && *mib) return static_cast<std::size_t>(**mib) * kMiB;
  return memory_budget_bytes();
}

lumo::expected<AnswerBudget::Limits, std::string> answer_budget_limits_from_env() {
  auto mib = budget_mib_setting();
  if (!mib) return lumo::unexpected(std::move(mib).error());
  auto wait = whole_number_setting("LUMO_ANSWER_BUDGET_WAIT_MS", 0, kLongestWaitMs,
                                   "milliseconds");
  if (!wait) return lumo::unexpected(std::move(wait).error());
  AnswerBudget::Limits limits;
  limits.bytes = *mib ? static_cast<std::size_t>(**mib) * kMiB : memory_budget_bytes();
  if (*wait) limits.max_wait = std::chrono::milliseconds(**wait);
  return limits;
}

std::string AnswerBudget::exhausted_message() const {
  const auto mib = (limits_.bytes + kMiB - 1) / kMiB;
  const auto seconds = static_cast<double>(limits_.max_wait.count()) / 1000.0;
  std::ostringstream out;
  out << "plugin busy: the memory budget of " << mib << " MiB for answers in flight ";
  if (limits_.max_wait.count() == 0) {
    out << "was full";
  } else {
    out << "stayed full for " << seconds << " s";
  }
  out << "; try again shortly";
  return out.str();
}

std::size_t AnswerBudget::in_use() {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t AnswerBudget::in_use_of(const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = source_in_use_.find(source);
  return it == source_in_use_.end() ? 0 : it->second;
}

std::size_t AnswerBudget::waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void AnswerBudget::add(Account& account, std::size_t bytes) {
  if (bytes == 0) return;
  if (account.held_ == 0) ++holders_;
  account.held_ += bytes;
  in_use_ += bytes;
  source_in_use_[account.source_] += bytes;
}

void AnswerBudget::give(Account& account, std::size_t bytes) {
  bytes = std::min(bytes, account.held_);
  if (bytes == 0) return;
  account.held_ -= bytes;
  in_use_ -= bytes;
  if (account.held_ == 0) --holders_;
  auto it = source_in_use_.find(account.source_);
  if (it != source_in_use_.end()) {
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) source_in_use_.erase(it);
  }
}

void AnswerBudget::grant(std::list<Waiter*>::iterator it) {
  Waiter& w = **it;
  if (w.holder) --waiting_holders_;
  add(*w.account, w.bytes);
  w.granted = true;
  waiters_.erase(it);
}

void AnswerBudget::serve_waiters() {
  bool granted = false;
  std::vector<const std::string*> held_back;  // data sources whose first waiter is past the share
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it;
    const std::string& source = w.account->source_;
    auto held = source_in_use_.find(source);
    const std::size_t source_held = held == source_in_use_.end() ? 0 : held->second;
    const bool behind = std::any_of(held_back.begin(), held_back.end(),
                                    [&](const std::string* s) { return *s == source; });
    // Calls of no data source read no store: only data sources are held to a share.
    if (behind || (!source.empty() && source_held + w.bytes > share_bytes())) {
      // Held back by its own data source only: the others' waiters pass, its own stay in line.
      if (!behind) held_back.push_back(&source);
      ++it;
      continue;
    }
    if (in_use_ + w.bytes > limits_.bytes) break;  // the shared room goes in arrival order
    auto next = std::next(it);
    grant(it);
    granted = true;
    it = next;
  }
  // Nothing would be given back while every holder waits: one goes ahead, past the budget or
  // its share if it must. It is the call that holds the most (the first in line of a tie, and a
  // new call only when none holds anything): finishing work gives memory back where starting
  // work takes more, and the same call keeps going ahead until it is done, so that only one
  // call at a time is past the budget.
  if (!granted && !waiters_.empty() && holders_ == waiting_holders_) {
    auto chosen = waiters_.begin();
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if ((*it)->account->held_ > (*chosen)->account->held_) chosen = it;
    }
    grant(chosen);
    granted = true;
  }
  if (granted) cv_.notify_all();
}

AnswerBudget::Outcome AnswerBudget::take(Account& account, std::size_t bytes) {
  std::unique_lock lock(mu_);
  if (bytes == 0) return Outcome::granted;
  Waiter me{&account, bytes, account.held_ > 0};
  if (me.holder) ++waiting_holders_;
  waiters_.push_back(&me);
  const auto mine = std::prev(waiters_.end());
  serve_waiters();
  const auto give_up = std::chrono::steady_clock::now() + limits_.max_wait;
  while (!me.granted) {
    Outcome why = Outcome::exhausted;
    if (account.cancelled_ && account.cancelled_()) {
      why = Outcome::cancelled;
    } else if (std::chrono::steady_clock::now() < give_up) {
      cv_.wait_for(lock, kCancelPollInterval);
      continue;
    }
    if (me.holder) --waiting_holders_;
    waiters_.erase(mine);
    serve_waiters();  // the next in line may fit now, or be the only one left to go
    return why;
  }
  return Outcome::granted;
}

lumo::expected<void, std::string> AnswerBudget::Account::reserve(std::size_t bytes) {
  switch (budget_.take(*this, bytes)) {
    case Outcome::granted:
      return {};
    case Outcome::cancelled:
      return lumo::unexpected(std::string(kCallCancelled));
    case Outcome::exhausted:
      break;
  }
  // Set only on a time-out, so exhausted() stays false after a cancellation.
  exhausted_message_ = budget_.exhausted_message();
  return lumo::unexpected(exhausted_message_);
}

void AnswerBudget::Account::release(std::size_t bytes) {
  std::lock_guard lock(budget_.mu_);
  budget_.give(*this, bytes);
  budget_.serve_waiters();
}

void AnswerBudget::Account::count(std::size_t bytes) {
  std::lock_guard lock(budget_.mu_);
  budget_.add(*this, bytes);
}

void AnswerBudget::Account::settle(std::size_t bytes) {
  std::lock_guard lock(budget_.mu_);
  if (bytes > held_) {
    budget_.add(*this, bytes - held_);
  } else {
    budget_.give(*this, held_ - bytes);
  }
  budget_.serve_waiters();
}

std::size_t AnswerBudget::Account::held() const {
  std::lock_guard lock(budget_.mu_);
  return held_;
}

}  // namespace lumo::grafana

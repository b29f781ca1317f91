#include "grafana/call_gate.h"

#include <chrono>
#include <string_view>

namespace lumo::grafana {
namespace {

// A uid is outside input: a long one would swell the status the caller reads (gRPC trailers
// have a size limit of their own), and control characters would garble a log line.
constexpr std::size_t kShownUidBytes = 64;

std::string shown_uid(std::string_view uid) {
  bool cut = false;
  if (uid.size() > kShownUidBytes) {
    std::size_t end = kShownUidBytes;
    // Back to the start of a UTF-8 sequence, so the text stays valid.
    while (end > 0 && (static_cast<unsigned char>(uid[end]) & 0xC0) == 0x80) --end;
    uid = uid.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(uid.size() + 3);
  for (char c : uid) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F || c == '"') ? '?' : c;
  }
  if (cut) out += "...";
  return out;
}

}  // namespace

std::size_t CallGate::KeyHash::operator()(const DatasourceKey& k) const noexcept {
  return std::hash<std::string>{}(k.uid) ^
         (std::hash<std::int64_t>{}(k.org) * 0x9E3779B97F4A7C15ULL);
}

CallGate::Entry& CallGate::entry_for(const DatasourceKey& key) {
  return *shares_.try_emplace(key).first;
}

void CallGate::forget_if_unused(Entry& entry) {
  if (entry.second.running == 0 && entry.second.waiting == 0) {
    // Erase through an iterator: the key argument would otherwise point into the node erased.
    shares_.erase(shares_.find(entry.first));
  }
}

bool CallGate::may_run(const Share& share) const {
  return !held_ && running_ < limits_.running && share.running < limits_.datasource_running;
}

// Waiters go in arrival order, except that one whose data source runs its whole share is
// passed over until a call of that data source ends: a stalled store's queue does not hold up
// the calls of others behind it.
void CallGate::admit_waiters() {
  for (auto it = queue_.begin(); it != queue_.end() && running_ < limits_.running;) {
    Waiter& w = **it;
    Share& share = w.entry->second;
    if (!may_run(share)) {
      if (held_) return;
      ++it;
      continue;
    }
    --share.waiting;
    ++share.running;
    ++running_;
    w.admitted = true;
    w.cv.notify_one();
    it = queue_.erase(it);
  }
}

lumo::expected<CallGate::Pass, CallGate::Refusal> CallGate::enter(
    const DatasourceKey& key, const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  Entry& entry = entry_for(key);
  Share& share = entry.second;
  if (share.running + share.waiting >= limits_.datasource_in_flight) {
    forget_if_unused(entry);
    return lumo::unexpected(Refusal::datasource_busy);
  }
  // Whenever a place is free, every waiter that may run has been let in already, so a call
  // that may run goes ahead of no one who could.
  if (may_run(share)) {
    ++share.running;
    ++running_;
    return Pass(this, &entry);
  }
  if (queue_.size() >= limits_.waiting) {
    forget_if_unused(entry);
    return lumo::unexpected(Refusal::busy);
  }
  Waiter me(&entry);
  const auto place = queue_.insert(queue_.end(), &me);
  ++share.waiting;
  for (;;) {
    if (me.admitted) return Pass(this, &entry);
    if (cancelled()) {
      queue_.erase(place);
      --share.waiting;
      forget_if_unused(entry);
      return lumo::unexpected(Refusal::cancelled);
    }
    // Admission wakes the waiter at once; the timeout is only for noticing a caller who left.
    me.cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

std::optional<CallGate::Pass> CallGate::try_enter(const DatasourceKey& key) {
  std::lock_guard lock(mu_);
  Entry& entry = entry_for(key);
  if (!may_run(entry.second)) {
    forget_if_unused(entry);
    return std::nullopt;
  }
  ++entry.second.running;
  ++running_;
  return Pass(this, &entry);
}

void CallGate::leave(Entry& entry) {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    --entry.second.running;
    --running_;
    forget_if_unused(entry);
    admit_waiters();
    idle = running_ == 0 && queue_.empty();
  }
  if (idle && on_idle_) on_idle_();
}

std::size_t CallGate::running() {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t CallGate::running(const DatasourceKey& key) {
  std::lock_guard lock(mu_);
  auto it = shares_.find(key);
  return it == shares_.end() ? 0 : it->second.running;
}

void CallGate::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void CallGate::open() {
  std::lock_guard lock(mu_);
  held_ = false;
  admit_waiters();
}

std::string CallGate::busy_message() const {
  return "plugin busy: more than " + std::to_string(limits_.running + limits_.waiting) +
         " calls in flight; try again shortly";
}

std::string CallGate::datasource_busy_message(const DatasourceKey& key) const {
  return "plugin busy: data source \"" + shown_uid(key.uid) + "\" of organisation " +
         std::to_string(key.org) + " has " + std::to_string(limits_.datasource_in_flight) +
         " calls in flight, as many as one data source may have; try again shortly";
}

std::string CallGate::refusal_message(Refusal why, const DatasourceKey& key) const {
  return why == Refusal::datasource_busy ? datasource_busy_message(key) : busy_message();
}

}  // namespace lumo::grafana

// A mutual-exclusion lock that serves waiters in arrival order and lets a waiter give up at a
// deadline. Used by the token cache, whose lock is held across a remote call.
//
//   FifoMutex m;
//   if (!m.lock_until(deadline)) return timeout;   // gave up; the queue forgets this waiter
//   ... exclusive work ...
//   m.unlock();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace lumo::zemtra {

class FifoMutex {
 public:
  using Clock = std::chrono::steady_clock;

  /// \brief Waits for the lock until `deadline`, or until `give_up` (asked every
  /// `poll` while waiting) says so; returns false (not holding it) when it gave up.
  template <class GiveUp>
  bool lock_until(Clock::time_point deadline, GiveUp&& give_up,
                  std::chrono::milliseconds poll) {
    std::unique_lock<std::mutex> lk(m_);
    if (!held_ && queue_.empty()) {
      held_ = true;
      return true;
    }
    const std::uint64_t me = next_++;
    queue_.push_back(me);
    for (;;) {
      if (!held_ && queue_.front() == me) {
        queue_.pop_front();
        held_ = true;
        return true;
      }
      const auto now = Clock::now();
      if (now >= deadline || give_up()) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (*it == me) {
            queue_.erase(it);
            break;
          }
        }
        cv_.notify_all();  // the next waiter may now be at the front
        return false;
      }
      const auto slice = deadline - now < poll ? deadline : now + poll;
      cv_.wait_until(lk, slice);
    }
  }

  /// \brief Waits for the lock until `deadline`; returns false (not holding it) on time-out.
  bool lock_until(Clock::time_point deadline) {
    return lock_until(deadline, [] { return false; }, std::chrono::hours(1));
  }

  void lock() { lock_until(Clock::time_point::max()); }

  void unlock() {
    {
      std::lock_guard<std::mutex> lk(m_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ = 0;
};

/// \brief Holds a FifoMutex for its scope: taken here, or adopted from a successful lock_until.
class FifoGuard {
 public:
  explicit FifoGuard(FifoMutex& m) : m_(m) { m_.lock(); }
  FifoGuard(FifoMutex& m, std::adopt_lock_t) : m_(m) {}
  ~FifoGuard() { m_.unlock(); }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

 private:
  FifoMutex& m_;
};

}  // namespace lumo::zemtra

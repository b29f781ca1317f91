// Waits that another thread can end: the AbortSignal a client owns, and the Waiter that every
// poll of one attempt goes through. Sockets are non-blocking and each wait is a poll that
// watches both the socket and the signal, bounded by the attempt's end, so a lookup, connect,
// handshake, write or read that stalls gives up within milliseconds of `abort_at` rather than
// when the kernel decides.
//
//   lumo::net::AbortSignal abort;                       // abort.abort_at(t) from any thread
//   lumo::net::Waiter waiter(abort, Clock::now() + 10s);
//   if (waiter.wait(fd, POLLIN) != Waiter::Result::ready) ...
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/net.h"

namespace lumo::net {

/// \brief A limit that another thread may pull in while a wait is running. Waiters poll fd()
/// beside their own descriptors and look at limit() again whenever it becomes readable.
class AbortSignal {
 public:
  AbortSignal();
  ~AbortSignal();
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  /// \brief Moves the limit to `when` if that is earlier, and wakes the waiters (thread-safe).
  void abort_at(Deadline when);
  /// \brief Ends every wait now (thread-safe).
  void abort() { abort_at(Deadline::min()); }
  /// \brief The current limit; kNoDeadline until abort_at is called.
  Deadline limit() const;
  /// \brief The descriptor that turns readable when the limit moves; -1 when none could be made
  /// (waiters then see a moved limit at their next poll interval, kCancelPollInterval).
  int fd() const { return fd_; }
  /// \brief Empties fd() after a wake-up (called by the waiter).
  void drain() const;

 private:
  int fd_ = -1;
  std::atomic<std::int64_t> limit_ns_;
};

/// \brief Every wait of one attempt: until the attempt's end or the abort signal's limit.
class Waiter {
 public:
  enum class Result { ready, timed_out, aborted, error };
  Waiter(const AbortSignal& abort, Clock::time_point attempt_end)
      : abort_(abort), attempt_end_(attempt_end) {}

  Clock::time_point limit() const { return std::min(attempt_end_, abort_.limit()); }

  /// \brief Waits until `fd` reports one of `events` (or an error or hang-up).
  Result wait(int fd, short events) const;

  /// \brief "<during> timed out", "<during> aborted" or "<during> failed".
  static std::string describe(Result r, std::string_view during);

 private:
  const AbortSignal& abort_;
  Clock::time_point attempt_end_;
};

}  // namespace lumo::net

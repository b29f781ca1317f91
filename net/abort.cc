/*
 * Lets one thread cut short another's poll. abort_at lowers an atomic nanosecond limit and then
 * writes to an eventfd, which wait polls beside the caller's descriptor. After a wake-up, wait
 * drains the eventfd and goes round to read the limit afresh: the limit decides, the descriptor
 * only wakes.
 */
#include "net/abort.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/cancel.h"

namespace lumo::net {
namespace {

std::int64_t to_ns(Deadline t) {
  // The two sentinels are mapped by hand to the ends of int64, so that from_ns gives back exactly
  // them without a unit conversion.
  if (t == kNoDeadline) return INT64_MAX;
  if (t == Deadline::min()) return INT64_MIN;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Deadline from_ns(std::int64_t ns) {
  if (ns == INT64_MAX) return kNoDeadline;
  if (ns == INT64_MIN) return Deadline::min();
  return Deadline(std::chrono::duration_cast<Deadline::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

AbortSignal::AbortSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), limit_ns_(INT64_MAX) {}

AbortSignal::~AbortSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void AbortSignal::abort_at(Deadline when) {
  const std::int64_t ns = to_ns(when);
  std::int64_t current = limit_ns_.load();
  // A failed exchange reloads `current`, so the loop ends as soon as the stored limit is at least
  // as early as `ns`; a later time never replaces it.
  while (ns < current && !limit_ns_.compare_exchange_weak(current, ns)) {
  }
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
}

Deadline AbortSignal::limit() const { return from_ns(limit_ns_.load()); }

void AbortSignal::drain() const {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

Waiter::Result Waiter::wait(int fd, short events) const {
  for (;;) {
    const auto now = Clock::now();
    const auto abort_limit = abort_.limit();
    if (now >= abort_limit) return Result::aborted;
    if (now >= attempt_end_) return Result::timed_out;
    // Rounded up: 0.4 ms cut to 0 would make poll return at once and spin until the limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(attempt_end_, abort_limit) - now);
    const bool have_wake = abort_.fd() >= 0;
    const auto cap = have_wake ? std::chrono::milliseconds(60'000) : kCancelPollInterval;
    pollfd fds[2] = {{fd, events, 0}, {abort_.fd(), POLLIN, 0}};
    const int r = ::poll(fds, have_wake ? 2 : 1, static_cast<int>(std::min(left, cap).count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Result::error;
    }
    if (have_wake && (fds[1].revents & POLLIN) != 0) abort_.drain();
    if (fds[0].revents != 0) return Result::ready;
  }
}

std::string Waiter::describe(Result r, std::string_view during) {
  std::string what(during);
  switch (r) {
    case Result::timed_out: return what + " timed out";
    case Result::aborted: return what + " aborted";
    default: return what + " failed";
  }
}

}  // namespace lumo::net

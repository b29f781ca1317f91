/*
 * Drives a c-ares query from a plain poll loop until its callback flips a flag. Each round asks
 * c-ares for its sockets, polls them beside the abort descriptor, and hands the results back
 * through ares_process_fd, where the callback can run. The limits are read anew each round, so one
 * pulled in meanwhile takes effect.
 */
#include "net/ares_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/cancel.h"

namespace lumo::net {
namespace {

// Milliseconds until `limit`, rounded up so a wait does not wake just before it; capped so
// an AbortSignal without a descriptor is looked at now and then.
int poll_timeout_ms(Deadline limit, bool look_often) {
  const auto now = Clock::now();
  if (limit <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now);
  const auto cap = look_often ? kCancelPollInterval : std::chrono::milliseconds(60'000);
  return static_cast<int>(std::min<std::chrono::milliseconds>(left, cap).count());
}

}  // namespace

AresWait wait_for_answer(ares_channel channel, const bool& answered, Deadline limit,
                         const AbortSignal* abort) {
  const bool have_wake = abort != nullptr && abort->fd() >= 0;
  while (!answered) {
    const Deadline until = abort != nullptr ? std::min(limit, abort->limit()) : limit;
    if (Clock::now() >= until) return AresWait::limit;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[n++] = pollfd{sockets[i], events, 0};
    }
    // The abort descriptor goes in after the sockets, so this index finds it again and the loop
    // below keeps it from c-ares.
    const int sockets_polled = n;
    if (have_wake) fds[n++] = pollfd{abort->fd(), POLLIN, 0};

    // Only a signal without a descriptor needs the short interval; with no signal at all the limit
    // cannot move.
    int timeout = poll_timeout_ms(until, abort != nullptr && !have_wake);
    timeval max_wait{timeout / 1000, (timeout % 1000) * 1000};
    timeval tv{};
    if (const timeval* t = ares_timeout(channel, &max_wait, &tv)) {
      // ares_timeout picks the shorter of max_wait and c-ares's own next time-out. Microseconds
      // round up, so 1500 of them become 2 ms, not 1.
      timeout = static_cast<int>(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0 && errno != EINTR) return AresWait::failed;
    if (have_wake && (fds[sockets_polled].revents & POLLIN) != 0) abort->drain();
    bool any = false;
    for (int i = 0; i < sockets_polled && ready > 0; ++i) {
      const short r = fds[i].revents;
      if (r == 0) continue;
      any = true;
      // An error or hang-up is passed on as both readable and writable, so that c-ares touches the
      // socket and meets the failure itself.
      const bool readable = (r & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (r & (POLLOUT | POLLERR | POLLHUP)) != 0;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Lets c-ares notice its own time-outs and move on to the next server or try.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return AresWait::answered;
}

}  // namespace lumo::net

/*
 * Opens non-blocking TCP connections and shields a scope from SIGPIPE. A connect in progress is
 * waited for through the Waiter, and the Socket closes its descriptor on each failed return.
 */
#include "net/connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace lumo::net {

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

lumo::expected<Socket, ConnectFailure> connect_tcp(const Address& a, const Waiter& waiter) {
  Socket s(::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return lumo::unexpected(ConnectFailure{Waiter::Result::ready, true, errno});
  if (::connect(s.fd(), a.address(), a.length) != 0) {
    int err = errno;
    if (err != EINPROGRESS) return lumo::unexpected(ConnectFailure{Waiter::Result::ready, false, err});
    const auto w = waiter.wait(s.fd(), POLLOUT);
    if (w != Waiter::Result::ready) return lumo::unexpected(ConnectFailure{w, false, 0});
    // poll reports a refused connect as ready too; SO_ERROR holds the real result, 0 when the
    // connection stands.
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return lumo::unexpected(ConnectFailure{Waiter::Result::ready, false, err});
  }
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  // A SIGPIPE raised while blocked stays pending and would strike once the old mask returns, so it
  // is taken first, without waiting. One that was pending before the guard is left for its owner.
  if (!was_pending_) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace lumo::net

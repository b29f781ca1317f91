// A TCP connection to one address, made without blocking: the connect is a poll through the
// caller's Waiter, so the attempt's end and the AbortSignal bound it like every other wait.
// Callers decide what to do with several addresses (try the next, or give up) and what to say.
//
//   auto socket = lumo::net::connect_tcp(address, waiter);
//   if (!socket) return why(socket.error());            // its wait, or the errno
//   use(socket->fd());                                  // non-blocking, TCP_NODELAY
#pragma once

#include <signal.h>

#include <string>
#include <utility>

#include "base/expected.h"
#include "net/abort.h"
#include "net/lookup.h"

namespace lumo::net {

/// \brief An open socket; closed with the object unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

/// \brief Why a connect failed: the wait ended (time, abort), or the system said no.
struct ConnectFailure {
  Waiter::Result wait = Waiter::Result::ready;  // not ready: the wait ended first
  bool at_socket = false;                       // socket(2) itself failed
  int error = 0;                                // errno of the refusal
};

/// \brief A non-blocking TCP connection to `address`, with TCP_NODELAY.
lumo::expected<Socket, ConnectFailure> connect_tcp(const Address& address, const Waiter& waiter);

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a connection the peer
// has closed; the plugin ignores that signal, but a client must not depend on it.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace lumo::net

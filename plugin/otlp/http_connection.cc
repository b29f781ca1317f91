/*
 * Carries bytes over one non-blocking TCP connection, with or without TLS, and sorts what goes
 * wrong into failures to retry and final ones. A caller runs `open`, then `start_tls` for https,
 * then `write_all` and `read_some`, which choose between OpenSSL and plain socket calls by whether
 * `ssl_` is set. A step that would block goes through the `Waiter`; when that wait ends early, the
 * step gives up instead of trying on.
 */
#include "plugin/otlp/http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/cancel.h"

namespace lumo::otlp::http {

// Takes the oldest entry and clears the rest, so that a later failure is not explained by
// leftovers. The number is used when OpenSSL has no text for the code.
std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "TLS error " + std::to_string(e);
}

// Blocks SIGPIPE for the calling thread and notes whether one was already pending. The mask is per
// thread, so the guard has to be destroyed on the thread that made it.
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
  if (!was_pending_) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec zero{0, 0};
    // Takes signals raised under the guard before the old mask returns; left pending, they would
    // be delivered the moment SIGPIPE is unblocked. The zero timeout ends the loop once none is
    // left.
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

Connection::~Connection() {
  // `SSL_set_fd` does not hand over ownership of the socket, so it is closed separately, after the
  // session using it is gone.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

Outcome Connection::open(const std::vector<net::Address>& addresses, const Waiter& waiter) {
  std::string last = "no address";
  for (const auto& a : addresses) {
    const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = "socket: " + std::string(std::strerror(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, a.address(), a.length) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const auto w = waiter.wait(fd, POLLOUT);
        // A wait that ends early is final and the remaining addresses are skipped, as they share
        // the same waiter.
        if (w != Waiter::Result::ready) {
          ::close(fd);
          return failed(Fail::final, Waiter::describe(w, "connecting to " + a.text()));
        }
        // Writable only means the connect has finished; SO_ERROR tells how, with 0 for success.
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      last = "could not connect to " + a.text() + ": " + std::strerror(err);
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    return {};
  }
  return failed(Fail::retry, last);
}

// The expected peer is set before the handshake because OpenSSL checks it while verifying the
// certificate, so `ctx` has to have peer verification on.
Outcome Connection::start_tls(SSL_CTX* ctx, const Target& target, const Waiter& waiter) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return failed(Fail::final, "TLS set-up failed");
  if (target.host_is_address) {
    // Addresses are checked against the certificate's IP entries and are never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target.host.c_str()) != 1) {
      return failed(Fail::final, "TLS set-up failed");
    }
  } else {
    // A pattern such as `a*.example.com` no longer matches; `*.example.com` still does.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl_, target.host.c_str()) != 1 ||
        SSL_set1_host(ssl_, target.host.c_str()) != 1) {
      return failed(Fail::final, "TLS set-up failed");
    }
  }
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) return {};
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const auto w = waiter.wait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      if (w != Waiter::Result::ready) return failed(Fail::final, Waiter::describe(w, "TLS handshake"));
      continue;
    }
    // Asked first, since a rejected certificate explains more than the general handshake error it
    // causes.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return failed(Fail::final, "TLS certificate of " + target.host +
                                     " not accepted: " + X509_verify_cert_error_string(verify));
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return failed(Fail::final, "TLS handshake with " + target.host + " failed: connection closed");
    }
    return failed(Fail::final, "TLS handshake with " + target.host + " failed: " + openssl_error());
  }
}

int Connection::write_all(std::string_view data, const Waiter& waiter, std::string* why) {
  while (!data.empty()) {
    std::size_t n = 0;
    int want = 0;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // After a wait the loop calls again with the same pointer and length, as OpenSSL requires of
      // a repeated write; `data` moves on only after success.
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
        const int e = SSL_get_error(ssl_, 0);
        // TLS may need to read before it can write, so the wait follows what OpenSSL asks for, not
        // the direction of the call.
        if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else return broken(why, "sending the request failed");
      }
    } else {
      const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w >= 0) {
        n = static_cast<std::size_t>(w);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        want = POLLOUT;
      } else {
        return broken(why, "sending the request failed: " + std::string(std::strerror(errno)));
      }
    }
    if (want != 0) {
      const auto w = waiter.wait(fd_, static_cast<short>(want));
      if (w != Waiter::Result::ready) {
        *why = Waiter::describe(w, "sending the request");
        return kWaitEnded;
      }
      continue;
    }
    data.remove_prefix(n);
  }
  return 0;
}

long Connection::read_some(char* buf, std::size_t size, const Waiter& waiter, std::string* why) {
  for (;;) {
    int want = 0;
    if (ssl_ != nullptr) {
      std::size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_, buf, size, &n) == 1) return static_cast<long>(n);
      const int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ) want = POLLIN;
      else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
      else return broken(why, "reading the answer failed");
    } else {
      const ssize_t r = ::recv(fd_, buf, size, 0);
      if (r >= 0) return r;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        want = POLLIN;
      } else {
        return broken(why, "reading the answer failed: " + std::string(std::strerror(errno)));
      }
    }
    const auto w = waiter.wait(fd_, static_cast<short>(want));
    if (w != Waiter::Result::ready) {
      *why = Waiter::describe(w, "waiting for the answer");
      return kWaitEnded;
    }
  }
}

int Connection::broken(std::string* why, std::string text) {
  ERR_clear_error();
  *why = std::move(text);
  return kBroken;
}

Outcome send_failed(std::string why) {
  // Judged by the ending of the text: "sending the request failed: Broken pipe" is retried, one
  // ending in "timed out" is final.
  const bool gave_up = why.ends_with("timed out") || why.ends_with("aborted");
  return failed(gave_up ? Fail::final : Fail::retry, std::move(why));
}

}  // namespace lumo::otlp::http

/*
 * Carries one connection through a fixed order: open() stores a connected socket, start_tls() may
 * then lay a TLS session over it, and write_all() and read_some() move the bytes. Both pick their
 * path by whether ssl_ is set, so what is written before start_tls() succeeds goes out in plain
 * text, as a CONNECT to a proxy must. Failures come back as an Outcome, or as kBroken or
 * kWaitEnded with a text that send_failed() can turn into a verdict.
 */
#include "net/http_connection.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/connect.h"

namespace lumo::net::http {

Outcome Connection::open(const std::vector<Address>& addresses, const Waiter& waiter) {
  std::string last = "no address";
  for (const auto& a : addresses) {
    auto s = connect_tcp(a, waiter);
    if (s) {
      socket_ = *std::move(s);
      return {};
    }
    const ConnectFailure& f = s.error();
    // An ended wait stops the whole loop, since the remaining addresses would wait through the
    // same waiter; any other failure just moves on to the next address.
    if (f.wait != Waiter::Result::ready) {
      return failed(Fail::final, Waiter::describe(f.wait, "connecting to " + a.text()));
    }
    last = f.at_socket ? "socket: " + std::string(std::strerror(f.error))
                       : "could not connect to " + a.text() + ": " + std::strerror(f.error);
  }
  // Holds the last address's failure, or "no address" when the list was empty.
  return failed(Fail::retry, last);
}

Outcome Connection::start_tls(SSL_CTX* ctx, const std::string& host, const Waiter& waiter) {
  auto ssl = tls_connect(ctx, socket_.fd(), host, waiter);
  if (ssl) {
    ssl_ = *std::move(ssl);
    return {};
  }
  const TlsFailure& f = ssl.error();
  switch (f.cause) {
    case TlsCause::setup:
      return failed(Fail::final, "TLS set-up failed");
    case TlsCause::wait_ended:
      return failed(Fail::final, Waiter::describe(f.wait, "TLS handshake"));
    default:
      break;
  }
  // Tested before the general cases so that the message names the certificate rather than a bare
  // handshake error.
  if (f.verify != X509_V_OK) {
    return failed(Fail::final, "TLS certificate of " + host + " not accepted: " + f.verify_text());
  }
  if (f.ssl_error == SSL_ERROR_SYSCALL && f.first_error == 0) {
    return failed(Fail::final, "TLS handshake with " + host + " failed: connection closed");
  }
  return failed(Fail::final, "TLS handshake with " + host + " failed: " + f.first_reason());
}

int Connection::write_all(std::string_view data, const Waiter& waiter, std::string* why) {
  if (ssl_) {
    auto w = tls_write(ssl_.get(), socket_.fd(), data, waiter);
    if (w) return 0;
    if (w.error().cause == TlsCause::wait_ended) {
      *why = Waiter::describe(w.error().wait, "sending the request");
      return kWaitEnded;
    }
    return broken(why, "sending the request failed");
  }
  while (!data.empty()) {
    const ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // send() may take only a part: if 60 of 100 bytes went out, the next turn offers the
      // remaining 40.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return broken(why, "sending the request failed: " + std::string(std::strerror(errno)));
    }
    const auto w = waiter.wait(socket_.fd(), POLLOUT);
    if (w != Waiter::Result::ready) {
      *why = Waiter::describe(w, "sending the request");
      return kWaitEnded;
    }
  }
  return 0;
}

long Connection::read_some(char* buf, std::size_t size, const Waiter& waiter, std::string* why) {
  if (ssl_) {
    auto r = tls_read(ssl_.get(), socket_.fd(), buf, size, waiter);
    if (r) return static_cast<long>(*r);
    if (r.error().cause == TlsCause::wait_ended) {
      *why = Waiter::describe(r.error().wait, "waiting for the answer");
      return kWaitEnded;
    }
    return broken(why, "reading the answer failed");
  }
  for (;;) {
    const ssize_t r = ::recv(socket_.fd(), buf, size, 0);
    // 0 means the peer closed its side, so size must not be 0, which would look the same.
    if (r >= 0) return r;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return broken(why, "reading the answer failed: " + std::string(std::strerror(errno)));
    }
    const auto w = waiter.wait(socket_.fd(), POLLIN);
    if (w != Waiter::Result::ready) {
      *why = Waiter::describe(w, "waiting for the answer");
      return kWaitEnded;
    }
  }
}

int Connection::broken(std::string* why, std::string text) {
  // OpenSSL's error queue belongs to the thread; an entry left here could be blamed on a later TLS
  // call.
  ERR_clear_error();
  *why = std::move(text);
  return kBroken;
}

Outcome send_failed(std::string why) {
  // The verdict rests on the last words of the text, so rewording a message can change whether it
  // is tried again.
  const bool gave_up = why.ends_with("timed out") || why.ends_with("aborted");
  return failed(gave_up ? Fail::final : Fail::retry, std::move(why));
}

}  // namespace lumo::net::http

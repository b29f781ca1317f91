// One TCP connection of the OTLP client, in TLS when the URL says https, whose every wait can be
// cut short. Sockets are non-blocking and each wait is a poll that watches both the socket and
// the client's AbortSignal, bounded by the attempt's end, so a connect, handshake, write or read
// that stalls gives up within milliseconds of `abort_at` rather than when the kernel decides.
//
// The TLS session is set up for the collector named in the URL: its host name is sent as SNI
// and checked against the certificate (without partial wildcards), an address is checked against
// the certificate's IP entries instead. Errors describe the step that failed, never the data.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/otlp/http_answer.h"
#include "plugin/otlp/http_url.h"
#include "net/abort.h"
#include "net/lookup.h"

namespace lumo::otlp::http {

using Clock = std::chrono::steady_clock;

/// \brief The reason of OpenSSL's oldest queued error, and clears the queue.
std::string openssl_error();

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a connection the peer
// has closed; the plugin ignores that signal, but the client must not depend on it.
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

using net::Waiter;

// One TCP connection, in TLS when `ssl` is set.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the first address that accepts.
  Outcome open(const std::vector<net::Address>& addresses, const Waiter& waiter);

  Outcome start_tls(SSL_CTX* ctx, const Target& target, const Waiter& waiter);

  // 0 when everything was written, kBroken or kWaitEnded otherwise (`why` says which).
  int write_all(std::string_view data, const Waiter& waiter, std::string* why);

  // Bytes read (> 0), 0 at the end of the stream, kBroken or kWaitEnded.
  long read_some(char* buf, std::size_t size, const Waiter& waiter, std::string* why);

  // The answer on this connection as the reader's byte source; both must outlive the reader.
  AnswerReader::Source source(const Waiter& waiter) {
    return [this, &waiter](char* buf, std::size_t size, std::string* why) {
      return read_some(buf, size, waiter, why);
    };
  }

 private:
  static int broken(std::string* why, std::string text);
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// A request that could not be sent: tried again unless the attempt's time ran out.
Outcome send_failed(std::string why);

}  // namespace lumo::otlp::http

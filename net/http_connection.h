// One TCP connection of the HTTP/1.1 client, in TLS for https, whose every wait can be cut
// short: the connect and each read and write go through the attempt's Waiter (abort.h), so a
// peer that stalls is given up within milliseconds of `abort_at` rather than when the kernel
// decides. The TLS session is net/tls.h's handshake, with its server name rule and host-name
// checks. Errors describe the step that failed, never the data.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

#include "net/abort.h"
#include "net/connect.h"
#include "net/http_answer.h"
#include "net/lookup.h"
#include "net/tls.h"

namespace lumo::net::http {

using Clock = std::chrono::steady_clock;

// One TCP connection, in TLS once start_tls succeeded.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the first address that accepts.
  Outcome open(const std::vector<Address>& addresses, const Waiter& waiter);

  // The handshake for the peer `host` (a name or a literal address, without brackets).
  Outcome start_tls(SSL_CTX* ctx, const std::string& host, const Waiter& waiter);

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
  // The session ends before the socket it runs on.
  Socket socket_;
  Ssl ssl_;
};

// A request that could not be sent: tried again unless the attempt's time ran out.
Outcome send_failed(std::string why);

}  // namespace lumo::net::http

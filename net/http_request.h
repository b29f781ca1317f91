// One HTTP/1.1 request on a fresh connection: look the host (or the proxy) up, connect, open
// a CONNECT tunnel when TLS goes through a proxy, shake hands, send, and read the answer within
// its bounds. Every step waits through one Waiter, so the attempt's end and the AbortSignal
// bound the whole of it. What to send (the request line and headers) and whether to try again
// are the caller's.
//
//   net::http::Request r{"collector.example.com", 4318, ctx.get(), nullptr, head, body};
//   net::http::Outcome o = net::http::send_request(r, abort, Clock::now() + 10s);
//   if (o.fail == net::http::Fail::retry) ...   // o.status, o.error, o.retry_after
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/abort.h"
#include "net/http_answer.h"

namespace lumo::net::http {

/// \brief An HTTP proxy to go through: where it listens, and the whole
/// "Proxy-Authorization: ...\r\n" line to show it (or empty).
struct ProxyHop {
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;
};

struct Request {
  std::string host;              // the server: a name or a literal address without brackets
  std::uint16_t port = 0;
  SSL_CTX* tls = nullptr;        // TLS with the server when set (through the proxy's tunnel)
  const ProxyHop* proxy = nullptr;
  std::string_view head;         // request line and headers, up to Content-Length (exclusive)
  std::string_view body;
};

/// \brief Sends `request` and reads its answer, all before `attempt_end` or the abort signal's
/// limit. A name that does not resolve, a refused connection and a connection that breaks
/// before the answer are Fail::retry; the attempt's time running out is Fail::final.
Outcome send_request(const Request& request, const AbortSignal& abort, Clock::time_point attempt_end);

}  // namespace lumo::net::http

/*
 * Runs one attempt from name lookup to parsed answer and returns the Outcome of the first step
 * that fails. The steps after the lookup share one waiter and one connection, both local, so no
 * connection is kept for a next attempt. The CONNECT exchange has to come before TLS, because the
 * proxy reads it in plain text.
 */
#include "net/http_request.h"

#include "net/connect.h"
#include "net/http_connection.h"
#include "net/http_tunnel.h"
#include "net/lookup.h"

namespace lumo::net::http {

Outcome send_request(const Request& request, const AbortSignal& abort, Clock::time_point attempt_end) {
  const Waiter waiter(abort, attempt_end);
  const ProxyHop* proxy = request.proxy;
  // With a proxy, only the proxy's own name is looked up here.
  auto addresses = proxy ? lookup_host(proxy->host, proxy->port, attempt_end, &abort)
                         : lookup_host(request.host, request.port, attempt_end, &abort);
  if (!addresses) {
    const bool gave_up = addresses.error().kind == FailureKind::timed_out ||
                         addresses.error().kind == FailureKind::aborted;
    return failed(gave_up ? Fail::final : Fail::retry, addresses.error().message);
  }
  const SigpipeGuard no_sigpipe;
  Connection conn;
  if (Outcome o = conn.open(*addresses, waiter); o.fail != Fail::none) return o;
  if (proxy != nullptr && request.tls != nullptr) {
    if (Outcome o = open_tunnel(conn, waiter, request.host, request.port, proxy->authorization);
        o.fail != Fail::none) {
      return o;
    }
  }
  if (request.tls != nullptr) {
    if (Outcome o = conn.start_tls(request.tls, request.host, waiter); o.fail != Fail::none) return o;
  }
  std::string message(request.head);
  // This closes the header block, so head must already end with a line break; an empty body still
  // sends "Content-Length: 0".
  message += "Content-Length: " + std::to_string(request.body.size()) + "\r\n\r\n";
  std::string why;
  // Header and body go out in one write where they fit, so small requests cost one packet.
  if (request.body.size() <= 64 * 1024) {
    message.append(request.body);
    if (conn.write_all(message, waiter, &why) != 0) return send_failed(why);
  } else if (conn.write_all(message, waiter, &why) != 0 ||
             conn.write_all(request.body, waiter, &why) != 0) {
    return send_failed(why);
  }
  return AnswerReader(conn.source(waiter)).read();
}

}  // namespace lumo::net::http

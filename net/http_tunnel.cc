/*
 * Sends a CONNECT request over the still plain connection and accepts only a 2xx answer, after
 * which the caller can start TLS on the same socket.
 */
#include "net/http_tunnel.h"

#include "net/tls.h"

namespace lumo::net::http {

Outcome open_tunnel(Connection& conn, const Waiter& waiter, const std::string& host,
                    std::uint16_t port, const std::string& authorization) {
  // Brackets keep an IPv6 literal's colons apart from the port: "::1" and 443 give "[::1]:443".
  const std::string authority = is_ip_literal(host) && host.find(':') != std::string::npos
                                    ? "[" + host + "]:" + std::to_string(port)
                                    : host + ":" + std::to_string(port);
  // An empty authorization leaves just the blank line that ends the headers.
  const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                              authorization + "\r\n";
  std::string why;
  if (conn.write_all(request, waiter, &why) != 0) return send_failed(why);
  Outcome o = AnswerReader(conn.source(waiter)).read_tunnel_answer();
  if (o.fail != Fail::none) return o;
  if (o.status < 200 || o.status >= 300) {
    return failed(Fail::final, "the proxy refused the tunnel with " + std::to_string(o.status));
  }
  return {};
}

}  // namespace lumo::net::http

/*
 * Turns a proxy setting into an address with credentials, and asks that proxy for a tunnel to the
 * collector. parse_proxy borrows the collector's URL parser, proxy_authorization makes the header
 * line, and open_tunnel sends that line in a CONNECT request on a connection already made to the
 * proxy.
 */
#include "plugin/otlp/http_proxy.h"

#include "plugin/otlp/http_text.h"

namespace lumo::otlp::http {

lumo::expected<std::optional<Proxy>, std::string> parse_proxy(std::string_view text) {
  if (text.empty()) return std::optional<Proxy>();
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;  // "host:port" means http
  if (!lower(url).starts_with("http://")) {
    return lumo::unexpected(std::string("unsupported proxy: only http:// proxies are supported"));
  }
  auto t = parse_url(url);
  if (!t) return lumo::unexpected(std::string("invalid proxy URL"));
  // parse_url has already filled in 80 for http, so port_given is what tells a written port from a
  // default: "proxy" becomes 1080, while "proxy:80" keeps 80.
  if (!t->port_given) t->port = 1080;  // curl's default proxy port
  return std::optional<Proxy>(Proxy{t->host, t->port, t->userinfo});
}

std::string proxy_authorization(const Proxy& proxy) {
  if (!proxy.userinfo) return {};
  return "Proxy-Authorization: Basic " + base64(*proxy.userinfo) + "\r\n";
}

Outcome open_tunnel(Connection& conn, const Waiter& waiter, const Target& target,
                    const std::string& authorization) {
  // The host is stored without brackets, so an IPv6 address needs them back: "::1" with port 4318
  // gives "[::1]:4318".
  const std::string authority = target.host_is_address && target.host.find(':') != std::string::npos
                                    ? "[" + target.host + "]:" + std::to_string(target.port)
                                    : target.host + ":" + std::to_string(target.port);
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

}  // namespace lumo::otlp::http

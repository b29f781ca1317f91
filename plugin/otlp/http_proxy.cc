/*
 * Reads a proxy setting through the collector's URL parser and keeps only host, port and
 * credentials.
 */
#include "plugin/otlp/http_proxy.h"

#include "net/http_text.h"

namespace lumo::otlp::http {

using net::http::base64;
using net::http::lower;

lumo::expected<std::optional<Proxy>, std::string> parse_proxy(std::string_view text) {
  if (text.empty()) return std::optional<Proxy>();
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;  // "host:port" means http
  // Checked before parsing, because `parse_url` would accept https as well.
  if (!lower(url).starts_with("http://")) {
    return lumo::unexpected(std::string("unsupported proxy: only http:// proxies are supported"));
  }
  auto t = parse_url(url);
  if (!t) return lumo::unexpected(std::string("invalid proxy URL"));
  // `parse_url` has filled in 80 for a bare "proxy"; that becomes 1080, while a written "proxy:80"
  // stays.
  if (!t->port_given) t->port = 1080;  // curl's default proxy port
  return std::optional<Proxy>(Proxy{t->host, t->port, t->userinfo});
}

std::string proxy_authorization(const Proxy& proxy) {
  if (!proxy.userinfo) return {};
  return "Proxy-Authorization: Basic " + base64(*proxy.userinfo) + "\r\n";
}

}  // namespace lumo::otlp::http

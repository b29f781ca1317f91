// Going through an HTTP proxy, as curl does with the conventional variables (ExporterConfig::proxy,
// chosen by proxy_for in env.h): HTTPS travels inside a CONNECT tunnel (net/http_tunnel.h), so
// TLS still runs end to end with the collector and the proxy sees only the host and port; plain
// HTTP is sent to the proxy in absolute form (the request builder's part). Only http:// proxies
// are supported: a TLS connection to the proxy itself would need a second trust configuration
// nobody asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "plugin/otlp/http_url.h"

namespace lumo::otlp::http {

// An HTTP proxy: where to connect, and the credentials to show it.
struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> userinfo;  // decoded "user:password"
};

/// \brief The proxy a setting names ("host:port" means http://), none for an empty one.
lumo::expected<std::optional<Proxy>, std::string> parse_proxy(std::string_view text);

/// \brief "Proxy-Authorization: Basic ...\r\n" for a proxy with credentials, else empty.
std::string proxy_authorization(const Proxy& proxy);

}  // namespace lumo::otlp::http

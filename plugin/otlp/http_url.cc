#include "plugin/otlp/http_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/http_text.h"

namespace lumo::otlp::http {
namespace {

using net::http::all_digits;
using net::http::hex_value;
using net::http::lower;

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

lumo::expected<Target, std::string> parse_url(std::string_view url) {
  const auto bad = [](std::string why) { return lumo::unexpected("invalid OTLP URL: " + why); };
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  Target t;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return bad("the scheme is neither http nor https");
  }
  std::string_view rest = url.substr(sep + 3);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // The request line must stay one line of visible characters.
  if (std::any_of(path.begin(), path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      })) {
    return bad("the path holds blanks or control characters");
  }
  t.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    t.userinfo = percent_decode(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    t.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 literal");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (t.host.find(':') != std::string::npos) return bad("a colon in the host");
  }
  if (t.host.empty()) return bad("no host");
  if (std::any_of(t.host.begin(), t.host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == '/' || c == '\\';
      })) {
    return bad("the host holds characters a host cannot have");
  }
  if (port.empty()) {
    t.port = t.tls ? 443 : 80;
    t.host_header = authority.front() == '[' ? "[" + t.host + "]" : t.host;
  } else {
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535 ||
        std::stoul(std::string(port)) == 0) {
      return bad("invalid port");
    }
    t.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
    t.port_given = true;
    t.host_header = std::string(authority);
  }
  unsigned char ip[16];
  t.host_is_address =
      inet_pton(AF_INET, t.host.c_str(), ip) == 1 || inet_pton(AF_INET6, t.host.c_str(), ip) == 1;
  return t;
}

}  // namespace lumo::otlp::http

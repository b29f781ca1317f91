/*
 * Splits the collector's URL into the parts a request needs and rejects what the client cannot
 * use. The URI parser's pieces are taken to be views into `url`, so their addresses give offsets
 * back into the original text; these show whether credentials were written and where the request
 * target starts.
 */
#include "plugin/otlp/http_url.h"

#include "net/http_text.h"
#include "net/tls.h"
#include "net/uri.h"

namespace lumo::otlp::http {
namespace {

using net::http::all_digits;
using net::http::hex_value;
using net::http::lower;

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A malformed escape is kept as it stands. "p%40ss" becomes "p@ss" (4 * 16 + 0 = 64, '@'),
    // while "50%" is unchanged.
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
  if (url.find("://") == std::string_view::npos) return bad("no scheme");
  // The strict parser names a position, never the text, which may hold a password.
  auto uri = net::parse_uri_reference(url);
  if (!uri) return bad("not a valid URI (" + uri.error() + ")");
  Target t;
  const std::string scheme = lower(uri->scheme);
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return bad("the scheme is neither http nor https");
  }
  if (!uri->has_authority || uri->host.empty()) return bad("no host");
  t.host = std::string(uri->host);
  const std::size_t host_at = static_cast<std::size_t>(uri->host.data() - url.data());
  if (url.substr(0, host_at).find('@') != std::string_view::npos) {
    t.userinfo = percent_decode(uri->userinfo);  // "user:password" may well be empty
  }

  // The request target: the path and query as written, up to the fragment.
  const std::size_t path_at = static_cast<std::size_t>(uri->path.data() - url.data());
  // Without a fragment `find` gives npos, and npos minus `path_at` still covers what is left, so
  // `substr` runs to the end. A URL ending in "?x=1#f" right after the port gives "?x=1", sent as
  // "/?x=1".
  std::string_view origin = url.substr(path_at, url.find('#', path_at) - path_at);
  t.path = origin.empty() ? "/" : (origin.front() == '?' ? "/" + std::string(origin) : std::string(origin));

  const std::string bracketed = uri->ip_literal ? "[" + t.host + "]" : t.host;
  const std::string_view port = uri->port;
  if (port.empty()) {
    t.port = t.tls ? 443 : 80;
    t.host_header = bracketed;
  } else {
    // The digit and length checks come first so that `stoul` cannot throw; 0 and 65536 are
    // refused.
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535 ||
        std::stoul(std::string(port)) == 0) {
      return bad("invalid port");
    }
    t.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
    t.port_given = true;
    t.host_header = bracketed + ":" + std::string(port);
  }
  t.host_is_address = net::is_ip_literal(t.host);
  return t;
}

}  // namespace lumo::otlp::http

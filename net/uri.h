// A strict RFC 3986 parser of URI references, behind the store endpoint rule
// (zemtra/) and the OTLP collector URL rules (plugin/otlp/).
//
// Ours rather than a library's: uriparser has no static archive in Debian 12, and the
// Boost.URL there (1.81, the library's first release) asserts on some invalid texts
// ("HTTPv1.x:]]") and reads "https://host:port" as host "host" with the path "port". The
// grammar needed is small: scheme, authority (userinfo, host, port), path, query, fragment,
// each checked character by character; IPv6 literals are checked with inet_pton.
//
//   auto uri = lumo::net::parse_uri_reference("https://[::1]:8443/x?y#z");
//   if (!uri) return uri.error();          // "syntax error at position N"
//   uri->scheme;     // "https" (as written; compare without case)
//   uri->host;       // "::1" (as written, brackets of an IP literal removed)
//   uri->port;       // "8443" (digits as written, possibly empty)
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumo::net {

/// \brief The parts of a URI reference, as written.
struct UriReference {
  std::string_view scheme;     // empty for a relative reference
  bool has_authority = false;  // "//" followed
  std::string_view userinfo;
  std::string_view host;       // without the brackets of an IP literal
  bool ip_literal = false;     // host was in brackets (IPv6 or IPvFuture)
  std::string_view port;       // digits only, possibly empty
  std::string_view path;
  std::string_view query;      // without "?"
  std::string_view fragment;   // without "#"
};

/// \brief Parses `text` as an RFC 3986 URI-reference; the views point into `text`. Fails with
/// "syntax error at position N" (0-based) at the first byte that does not fit.
lumo::expected<UriReference, std::string> parse_uri_reference(std::string_view text);

}  // namespace lumo::net

// The collector's URL, taken apart once when the client is made, into what every post needs:
// the name to look up and check the certificate against, the Host header as the operator wrote
// it, the request path, and any credentials in the URL (sent as Basic, as curl does). The text
// must be an RFC 3986 URI (net/uri.h); these are the rules an OTLP collector's URL adds to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumo::otlp::http {

// Where a post goes: the parts of the URL the request needs.
struct Target {
  bool tls = false;
  std::string host;         // without brackets: the name looked up, SNI and certificate check
  std::uint16_t port = 0;
  std::string host_header;  // host[:port] as written
  std::string path;         // origin form: path and query, at least "/"
  std::optional<std::string> userinfo;  // decoded "user:password", sent as Basic credentials
  bool host_is_address = false;
  bool port_given = false;
};

/// \brief The parts of an http:// or https:// URL; the error text names the fault, never the
/// URL itself (it may hold a password).
lumo::expected<Target, std::string> parse_url(std::string_view url);

}  // namespace lumo::otlp::http

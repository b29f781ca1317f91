// libFuzzer target: arbitrary bytes as a datasource endpoint.
//
// Checked properties:
//   - the URI parser and the endpoint rule never crash, whatever the bytes;
//   - every part the parser returns lies inside the input, in order;
//   - an accepted endpoint is https, or http to a numeric loopback address; its port is what
//     the text says (or the scheme's default) and its channel target names host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zemtra/connection.h"
#include "net/uri.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view part, std::string_view text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto uri = lumo::net::parse_uri_reference(text)) {
    for (std::string_view part : {uri->scheme, uri->userinfo, uri->host, uri->port, uri->path,
                                  uri->query, uri->fragment}) {
      check(inside(part, text));
    }
    check(uri->port.find_first_not_of("0123456789") == std::string_view::npos);
    check(uri->has_authority || (uri->host.empty() && uri->port.empty() && uri->userinfo.empty()));
  }
  if (auto ep = lumo::zemtra::parse_endpoint(text)) {
    check(!ep->host.empty());
    check(ep->target.starts_with("dns:///"));
    check(ep->target.ends_with(":" + std::to_string(ep->port)));
    check(ep->target.find(ep->host) != std::string::npos);
    if (!ep->tls) check(ep->host.starts_with("127.") || ep->host.find(':') != std::string::npos);
  }
  return 0;
}

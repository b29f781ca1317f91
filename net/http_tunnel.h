// Going through an HTTP proxy's CONNECT tunnel: TLS still runs end to end with the server, and
// the proxy sees only the host and port. Which proxy to use is the caller's business.
#pragma once

#include <cstdint>
#include <string>

#include "net/http_answer.h"
#include "net/http_connection.h"

namespace lumo::net::http {

/// \brief CONNECT through the proxy `conn` is connected to, to `host` (a name or a literal
/// address without brackets) and `port`, showing `authorization` (a whole
/// "Proxy-Authorization: ...\r\n" line, or empty); on success the connection is a byte pipe to
/// the server, ready for the TLS handshake.
Outcome open_tunnel(Connection& conn, const Waiter& waiter, const std::string& host,
                    std::uint16_t port, const std::string& authorization);

}  // namespace lumo::net::http

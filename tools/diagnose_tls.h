// The tls step of lumo-host diagnose: net/'s handshake, configured as the plugin's channel is
// (the configured CA or the system store, the client certificate, the server name, ALPN h2),
// and its failures put in words an operator can act on. A TLS-level refusal of the client
// certificate comes after the handshake with TLS 1.3, so the step also reads the store's first
// bytes (an HTTP/2 server speaks first).
#pragma once

#include <chrono>
#include <string>

#include "base/expected.h"
#include "zemtra/connection.h"

namespace lumo::tools {

/// \brief The handshake on the connected socket `fd`: what was verified, or the cause of the
/// failure. Each wait is bounded by `timeout`. Never shows a PEM or a key.
lumo::expected<std::string, std::string> probe_tls(int fd, const zemtra::StoreConfig& config,
                                                   const zemtra::Endpoint& endpoint,
                                                   std::chrono::milliseconds timeout);

}  // namespace lumo::tools

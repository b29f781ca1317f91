// Host name lookup through c-ares, bounded by a deadline and abortable from another thread.
//
// glibc's resolver is not an option for our executables: in a static program getaddrinfo
// loads the NSS modules of whatever system it runs on, and it cannot be interrupted. c-ares
// reads /etc/resolv.conf and /etc/hosts itself and runs inside our own poll loop, so a lookup
// ends at its deadline, or at once when another thread pulls the AbortSignal in.
//
// Numeric addresses ("127.0.0.1", "::1", with or without brackets) are taken as they are, and
// "localhost" (and names under ".localhost") are the loopback addresses without asking anyone,
// so a machine without /etc/hosts still reaches its local collector.
//
//   auto addresses = lumo::net::lookup_host("collector.example.com", 4318,
//                                              std::chrono::steady_clock::now() + 5s);
//   if (!addresses) return addresses.error();   // message names the host
//   for (const auto& a : *addresses) connect(fd, a.address(), a.length);
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "net/abort.h"
#include "net/net.h"

namespace lumo::net {

/// \brief One socket address (IPv4 or IPv6) with its port.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
  /// \brief "192.0.2.1:443" or "[2001:db8::1]:443".
  std::string text() const;
};

struct LookupOptions {
  /// Ends the wait when its limit passes (another thread pulls it in).
  const AbortSignal* abort = nullptr;
  /// Name servers to ask instead of the system's, as "127.0.0.1:5353,[::1]:53" (tests and
  /// diagnostics); empty means /etc/resolv.conf.
  std::string nameservers;
};

/// \brief The addresses of `host` with `port`, in the order to try them. Fails with a message
/// that names the host ("name lookup of <host> failed: <why>"), when the name does not resolve
/// or the resolver cannot be used (unavailable), `deadline` passes (timed_out) or the abort
/// signal ends the wait (aborted); a text that is no host name is invalid_input, and not
/// repeated in the message.
lumo::expected<std::vector<Address>, Failure> lookup_host(std::string_view host, std::uint16_t port,
                                                           Deadline deadline,
                                                           const LookupOptions& options);
inline lumo::expected<std::vector<Address>, Failure> lookup_host(std::string_view host,
                                                                  std::uint16_t port, Deadline deadline,
                                                                  const AbortSignal* abort = nullptr) {
  return lookup_host(host, port, deadline, LookupOptions{abort, {}});
}

}  // namespace lumo::net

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
//   auto addresses = lumo::zemtra::lookup_host("collector.example.com", 4318,
//                                              std::chrono::steady_clock::now() + 5s);
//   if (!addresses) return addresses.error();   // message names the host
//   for (const auto& a : *addresses) connect(fd, a.address(), a.length);
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "zemtra/client.h"
#include "zemtra/errors.h"

namespace lumo::zemtra {

/// \brief One socket address (IPv4 or IPv6) with its port.
struct NetAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }
  /// \brief "192.0.2.1:443" or "[2001:db8::1]:443".
  std::string text() const;
};

/// \brief A limit that another thread may pull in while a wait is running. Waiters poll fd()
/// beside their own descriptors and look at limit() again whenever it becomes readable.
class AbortSignal {
 public:
  AbortSignal();
  ~AbortSignal();
  AbortSignal(const AbortSignal&) = delete;
  AbortSignal& operator=(const AbortSignal&) = delete;

  /// \brief Moves the limit to `when` if that is earlier, and wakes the waiters (thread-safe).
  void abort_at(Deadline when);
  /// \brief Ends every wait now (thread-safe).
  void abort() { abort_at(Deadline::min()); }
  /// \brief The current limit; kNoDeadline until abort_at is called.
  Deadline limit() const;
  /// \brief The descriptor that turns readable when the limit moves; -1 when none could be made
  /// (waiters then see a moved limit at their next poll interval, kCancelPollInterval).
  int fd() const { return fd_; }
  /// \brief Empties fd() after a wake-up (called by the waiter).
  void drain() const;

 private:
  int fd_ = -1;
  std::atomic<std::int64_t> limit_ns_;
};

struct LookupOptions {
  /// Ends the wait when its limit passes (another thread pulls it in).
  const AbortSignal* abort = nullptr;
  /// Name servers to ask instead of the system's, as "127.0.0.1:5353,[::1]:53" (tests and
  /// diagnostics); empty means /etc/resolv.conf.
  std::string nameservers;
};

/// \brief The addresses of `host` with `port`, in the order to try them. Fails with a
/// transport error whose message names the host ("name lookup of <host> failed: <why>"), when
/// the name does not resolve or the resolver cannot be used (Unavailable), `deadline` passes
/// (DeadlineExceeded) or the abort signal ends the wait (Cancelled).
lumo::expected<std::vector<NetAddress>, Error> lookup_host(std::string_view host, std::uint16_t port,
                                                           Deadline deadline,
                                                           const LookupOptions& options);
inline lumo::expected<std::vector<NetAddress>, Error> lookup_host(std::string_view host,
                                                                  std::uint16_t port, Deadline deadline,
                                                                  const AbortSignal* abort = nullptr) {
  return lookup_host(host, port, deadline, LookupOptions{abort, {}});
}

}  // namespace lumo::zemtra

// net/ — how the plugin and its tools reach another host: name lookup (c-ares), TCP connect,
// TLS (trust roots, the one client handshake, failures named by cause), the RFC 3986 parser,
// and a small HTTP/1.1 client. It knows nothing of Zemtra, Grafana or OTLP: the store client
// (zemtra/), the OTLP exporter (plugin/otlp/) and lumo-host diagnose (tools/) build on it, and
// it builds on base/ and the system's libraries only.
//
// Every wait in here is bounded by a deadline and can be cut short from another thread through
// an AbortSignal (abort.h); every failure is a value, `Failure`, whose message names what
// failed without repeating secrets.
//
//   auto addresses = lumo::net::lookup_host("collector.example.com", 443, deadline);
//   if (!addresses) return addresses.error().message;   // "name lookup of ... failed: ..."
#pragma once

#include <chrono>
#include <string>

namespace lumo::net {

using Clock = std::chrono::steady_clock;

/// \brief An absolute point on the monotonic clock; kNoDeadline for none.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

/// \brief What kind of failure: the caller maps it onto its own error model.
enum class FailureKind {
  invalid_input,  // the text asked for cannot be used (not a host name)
  unavailable,    // the peer, the resolver or the local system said no
  timed_out,      // the deadline passed
  aborted,        // the AbortSignal ended the wait
};

/// \brief A failure of this room: a message that names what failed, and its cause (may be
/// empty). Neither holds a secret.
struct Failure {
  FailureKind kind = FailureKind::unavailable;
  std::string message;
  std::string cause;
};

}  // namespace lumo::net

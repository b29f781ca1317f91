// OTLP/HTTP transport: POSTs one protobuf export body to the configured URL, over HTTP/1.1 or
// HTTP/1.1 in TLS, with the client of net/.
//
// Our own because the shipped executable is static: Debian's libcurl cannot be linked that
// way, and glibc's resolver (what a small client would normally call) loads NSS modules in a
// static program and cannot be interrupted. Names are looked up through c-ares
// (net/lookup.h), sockets are non-blocking and every wait is a poll that also watches the
// client's AbortSignal (net/abort.h), so `abort_at` from another thread ends a post stuck in
// the lookup, the connect, the TLS handshake or a read within milliseconds. TLS is net/tls.h's
// handshake (server name indication for host names, host-name checking) with the trust roots
// net::load_trust_roots() finds (or OTEL_EXPORTER_OTLP_CERTIFICATE); OpenSSL's own default
// paths are never used, since a static OpenSSL looks in a directory that most distributions do
// not have.
//
// An HTTP proxy from the conventional variables (ExporterConfig::proxy, see proxy_for) carries
// HTTPS through a CONNECT tunnel (net/http_tunnel.h) and plain HTTP in absolute form, as curl did
// (http_proxy.h).
//
// A client belongs to one background worker and is used from that thread only; abort_at may be
// called from any thread. Each post is bounded by the exporter timeout and by the caller's
// deadline. The answer is read within bounds (status line and headers at most 64 KiB, body at
// most 4 MiB, by Content-Length, chunked or until the peer closes; see net/http_answer.h).
// Transient failures (429, 502, 503, 504, a name that does not resolve, refused connections, a
// connection that breaks before the answer) are retried with jittered back-off while time
// remains. Nothing is ever printed: header values (secrets) stay inside the request and out of
// last_error().
//
//   auto client = lumo::otlp::HttpClient::create(config);
//   if (client) (*client)->post(body, deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "plugin/otlp/env.h"

namespace lumo::otlp {

using Clock = std::chrono::steady_clock;

class HttpClient {
 public:
  /// \brief A client for `cfg.url`, or why none can be made (bad URL, no trust roots, an
  /// unreadable certificate or key): the text names the places searched, never a header value.
  static lumo::expected<std::unique_ptr<HttpClient>, std::string> create(const ExporterConfig& cfg);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// \brief Sends one body; true when the collector answered 2xx. Gives up at `deadline`, or
  /// earlier when the exporter timeout of one attempt runs out or `abort_at()` passes.
  bool post(std::string_view protobuf_body, Clock::time_point deadline);

  /// \brief Pulls every running and future post's deadline in to `when` (thread-safe).
  void abort_at(Clock::time_point when);

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::string& url() const { return url_; }

  /// \brief Last HTTP status seen (0 when no answer).
  long last_status() const { return last_status_; }
  /// \brief Why the last attempt failed ("" after a 2xx); for tests and diagnostics.
  const std::string& last_error() const { return last_error_; }

 private:
  HttpClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_;
  std::chrono::milliseconds timeout_{10000};
  long last_status_ = 0;
  std::string last_error_;
};

/// \brief gzip-compresses `data`; empty on failure.
std::string gzip_compress(std::string_view data);

}  // namespace lumo::otlp

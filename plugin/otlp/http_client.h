// OTLP/HTTP transport: POSTs one protobuf export body to the configured URL over libcurl.
//
// A client belongs to one background worker and is used from that thread only. Each post is
// bounded by the exporter timeout and by a deadline the caller may pull in while the post is
// running (shutdown), so a dead collector can delay nothing beyond those bounds. Transient
// failures (429, 502, 503, 504, refused connections) are retried with jittered back-off while
// time remains. Nothing is ever printed: failures are counted, and header values (secrets)
// stay inside the request.
//
//   auto client = lumo::otlp::HttpClient::create(config);
//   if (client) (*client)->post(body, deadline);
#pragma once

#include <atomic>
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

 private:
  HttpClient() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string url_;
  std::chrono::milliseconds timeout_{10000};
  long last_status_ = 0;
  std::atomic<std::int64_t> abort_at_ns_{INT64_MAX};
};

/// \brief gzip-compresses `data`; empty on failure.
std::string gzip_compress(std::string_view data);

}  // namespace lumo::otlp

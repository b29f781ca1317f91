// A small OTLP/HTTP collector for tests: listens on 127.0.0.1 (port chosen by the system),
// records every request (path, headers, body with gzip undone) and answers 200 with an empty
// export response. It can also stall (read the request, never answer) or answer a chosen
// status, to test time bounds and retries. The decoders turn recorded bodies into the
// generated OTLP messages.
//
//   lumo::otlp::testing::OtlpReceiver receiver;
//   setenv("OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url().c_str(), 1);
//   ... run the plugin ...
//   receiver.wait_for([](const auto& r) { return r.spans().size() >= 3; }, 5s);
//   for (const auto& s : receiver.spans()) ...
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "otlp/v1/otlp.pb.h"

namespace lumo::otlp::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // gzip already undone
  bool gzip = false;
  bool body_ok = true;  // false when the declared encoding could not be undone
};

/// \brief A flat view of one span, with its resource, for easy assertions.
struct ReceivedSpan {
  v1::Span span;
  std::map<std::string, std::string> resource;  // string attributes of the resource
  std::string scope;
};

/// \brief One metric data point, flattened: name, kind and its (string) attributes.
struct ReceivedPoint {
  std::string metric;
  enum class Kind { sum_int, sum_double, histogram, other } kind = Kind::other;
  bool monotonic = false;
  int temporality = 0;
  std::map<std::string, std::string> attributes;
  std::int64_t int_value = 0;
  double double_value = 0;
  v1::HistogramDataPoint histogram;
  std::map<std::string, std::string> resource;
};

class OtlpReceiver {
 public:
  OtlpReceiver();
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  /// \brief "http://127.0.0.1:<port>"
  std::string base_url() const;

  /// \brief While set, requests are read and recorded but never answered.
  void set_stall(bool stall);
  /// \brief Status code for requests recorded from now on (200 by default).
  void set_status(int status);

  std::vector<ReceivedRequest> requests() const;
  /// \brief Spans of every request whose path contains "traces".
  std::vector<ReceivedSpan> spans() const;
  /// \brief Points of every request whose path contains "metrics".
  std::vector<ReceivedPoint> points() const;

  /// \brief Waits until `ready(*this)` holds or the timeout passes; returns the last answer.
  bool wait_for(const std::function<bool(const OtlpReceiver&)>& ready,
                std::chrono::milliseconds timeout) const;

 private:
  void accept_loop();
  void serve(int fd);
  void serve_requests(int fd);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stall_{false};
  std::atomic<int> status_{200};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

/// \brief String form of an OTLP attribute value (ints and doubles in decimal).
std::string any_value_text(const v1::AnyValue& value);

/// \brief Attributes of a repeated KeyValue field as strings.
template <class Repeated>
std::map<std::string, std::string> attribute_map(const Repeated& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) out[kv.key()] = any_value_text(kv.value());
  return out;
}

/// \brief Undoes gzip (or zlib) framing; false when the data is not valid.
bool gunzip(const std::string& in, std::string& out);

}  // namespace lumo::otlp::testing

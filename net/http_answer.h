// Reading a server's HTTP/1.1 answer, bounded in advance: the status line and headers may
// take at most kMaxResponseHeaderBytes, the body at most kMaxResponseBodyBytes, whether it is
// delimited by Content-Length, chunked or the end of the connection. A server (or anything
// pretending to be one) cannot make the client hold more than that, nor wait past its bounds.
//
// The reader takes any byte source, not a socket, so that tests and the fuzzer can hand it an
// answer cut into pieces of every size and check it reads the same as the whole (check_answer).
// It also decides which failures are worth another attempt: a connection that ends before any
// status line (often an idle server's close) is; a malformed or oversized answer is not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::net::http {

/// \brief Bounds of a server's answer; a larger answer fails the request.
inline constexpr std::size_t kMaxResponseHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxResponseBodyBytes = 4 * 1024 * 1024;

/// \brief How the client reads a server's answer that arrives as `bytes`, in pieces of at
/// most `piece` bytes, before the connection ends (tests and the fuzzer).
struct AnswerCheck {
  long status = 0;
  bool complete = false;  // a whole answer within the bounds
  bool retry = false;     // the kind of failure that is tried again
  std::string error;
};
AnswerCheck check_answer(std::string_view bytes, std::size_t piece = 16384);

// How one attempt ended.
enum class Fail { none, retry, final };
struct Outcome {
  long status = 0;
  Fail fail = Fail::none;
  std::string error;
  std::optional<std::chrono::steady_clock::duration> retry_after;
};

inline Outcome failed(Fail how, std::string why) { return Outcome{0, how, std::move(why), std::nullopt}; }

constexpr int kBroken = -1;  // read_some / write_all: the connection failed
constexpr int kWaitEnded = -2;

// Reads the server's answer through a small buffer, within the size bounds.
class AnswerReader {
 public:
  // Reads up to `size` bytes: > 0, 0 at the end of the stream, kBroken or kWaitEnded with `why`.
  using Source = std::function<long(char* buf, std::size_t size, std::string* why)>;
  explicit AnswerReader(Source source) : source_(std::move(source)) {}

  // The proxy's answer to CONNECT: a 2xx ends with its headers, and the tunnel starts there.
  Outcome read_tunnel_answer();

  Outcome read();

 private:
  static Outcome oversize();
  Outcome end_before_status(std::size_t header_bytes);
  Outcome cut_short_or(const std::string& why) const;
  static std::optional<std::chrono::steady_clock::duration> parse_retry_after(std::string_view v);
  long fill();
  bool next_line(std::string_view* line, std::size_t* counted);
  bool skip(std::uint64_t n, std::string* why);
  bool read_chunked(std::string* why, std::size_t* trailer_bytes);
  void compact();

  Source source_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t body_ = 0;
  std::string line_;
  std::string error_;
  bool wait_ended_ = false;
  bool tunnel_ = false;
};

}  // namespace lumo::net::http

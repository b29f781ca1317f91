/*
 * Runs a small HTTP/1.1 server on a loopback socket, with one thread accepting connections and one
 * more for each connection. A connection thread parses a request, undoes chunking and gzip,
 * appends the result to the shared list under `mu_`, signals `changed_`, and then answers unless
 * stalled. Readers work on a copy of that list: `spans` and `points` decode it afresh on each
 * call, and `wait_for` repeats its check whenever `changed_` is signalled. Destruction depends on
 * order: raise the stop flag, wake and join the acceptor, shut the open sockets down, then join
 * the connection threads.
 */
#include "tests/profiling/otlp_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace lumo::otlp::testing {
namespace {

std::string lower(std::string s) {
  // `tolower` is undefined for negative values, which a plain `char` may hold, hence the detour
  // through `unsigned char`.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  // A blank value has no first character to keep; without this return, `substr` would be given
  // `npos` and throw.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

/// Reads until `buf` holds at least `want` bytes; false on end of stream or error.
bool fill(int fd, std::string& buf, std::size_t want) {
  char chunk[16384];
  // One `recv` may bring more than was asked for. The surplus stays in `buf` and is used by the
  // next read.
  while (buf.size() < want) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Takes the line starting at `pos` and moves `pos` past its CRLF: for "a\r\nb" at 0 it yields "a"
// and leaves `pos` at 3. False means the stream ended before a full line arrived.
bool read_line(int fd, std::string& buf, std::size_t& pos, std::string& line) {
  for (;;) {
    const auto eol = buf.find("\r\n", pos);
    if (eol != std::string::npos) {
      line = buf.substr(pos, eol - pos);
      pos = eol + 2;
      return true;
    }
    // Asking for one byte more than is held forces at least one `recv`. The search then restarts
    // at `pos`, so a CRLF split over two reads is still found.
    if (!fill(fd, buf, buf.size() + 1)) return false;
  }
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // `MSG_NOSIGNAL` turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::map<std::string, std::string> resource_map(const v1::Resource& r) {
  return attribute_map(r.attributes());
}

}  // namespace

bool gunzip(const std::string& in, std::string& out) {
  z_stream zs{};
  // 15 selects the largest window, and adding 32 makes zlib detect a gzip or zlib header by
  // itself.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  int rc = Z_OK;
  out.clear();
  // Inflates in pieces of 16 KiB until the stream ends or fails. Truncated input uses up its
  // bytes, then makes no progress and gives `Z_BUF_ERROR`, so the result is false while `out`
  // keeps what was decoded.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END;
}

std::string any_value_text(const v1::AnyValue& v) {
  switch (v.value_case()) {
    case v1::AnyValue::kStringValue: return v.string_value();
    case v1::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case v1::AnyValue::kIntValue: return std::to_string(v.int_value());
    // `std::to_string` prints six decimals, so 2.5 becomes "2.500000".
    case v1::AnyValue::kDoubleValue: return std::to_string(v.double_value());
    default: return "<other>";
  }
}

OtlpReceiver::OtlpReceiver() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  // The bind above asked for port 0, so the real port has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  // Started last, because the loop reads the socket and the pipe set up above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

OtlpReceiver::~OtlpReceiver() {
  // Must come before the write: the acceptor tests this flag as soon as `poll` returns.
  stopping_ = true;
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], "x", 1);
  // After this join nothing adds to `connections_`, so it can be walked below without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down wakes threads blocked in `recv`. Closing is left to `serve`, which owns the
    // descriptor.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
}

std::string OtlpReceiver::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void OtlpReceiver::set_stall(bool stall) {
  stall_ = stall;
  changed_.notify_all();
}

void OtlpReceiver::set_status(int status) { status_ = status; }

void OtlpReceiver::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before accepting; the wake byte itself is never read.
    if (stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    // Finished threads stay in this list until the destructor joins them.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void OtlpReceiver::serve(int fd) {
  // `std::stoul` throws on a malformed length, and an exception leaving a thread function would
  // terminate the process.
  try {
    serve_requests(fd);
  } catch (...) {
    // A malformed request just ends its connection.
  }
  ::shutdown(fd, SHUT_RDWR);
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number that
  // was already closed and perhaps reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

void OtlpReceiver::serve_requests(int fd) {
  // `buf` and `pos` outlive a single request, because a kept-alive connection may deliver the
  // start of the next one early.
  std::string buf;
  std::size_t pos = 0;
  for (;;) {
    ReceivedRequest req;
    std::string line;
    if (!read_line(fd, buf, pos, line)) break;
    {
      const auto sp1 = line.find(' ');
      // Without any space, `sp1 + 1` wraps to 0 and this search fails too, so one test below
      // covers both cases. "POST /v1/traces HTTP/1.1" gives 4 and 15.
      const auto sp2 = line.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) break;
      req.method = line.substr(0, sp1);
      req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    for (;;) {
      if (!read_line(fd, buf, pos, line)) return;
      if (line.empty()) break;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    std::string body;
    // Looking up with `[]` adds an empty entry when the header is absent, so recorded requests
    // have this key either way.
    if (lower(req.headers["transfer-encoding"]) == "chunked") {
      for (;;) {
        if (!read_line(fd, buf, pos, line)) return;
        // Chunk sizes are hexadecimal: "1a" is 26 bytes.
        const std::size_t size = std::stoul(line, nullptr, 16);
        // The 2 covers the CRLF after the chunk data; for the final empty chunk it takes in the
        // closing blank line.
        if (!fill(fd, buf, pos + size + 2)) return;
        body += buf.substr(pos, size);
        pos += size + 2;
        if (size == 0) break;
      }
    } else {
      const std::size_t size =
          req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      if (!fill(fd, buf, pos + size)) break;
      body = buf.substr(pos, size);
      pos += size;
    }
    buf.erase(0, pos);
    pos = 0;
    if (lower(req.headers["content-encoding"]) == "gzip") {
      req.gzip = true;
      req.body_ok = gunzip(body, req.body);
    } else {
      req.body = std::move(body);
    }
    // The answer is fixed when the request is recorded, so a test that waits for the request
    // and then changes the status affects only the next one.
    const int status = status_;
    {
      std::unique_lock lock(mu_);
      requests_.push_back(std::move(req));
      changed_.notify_all();
      // Waiting releases `mu_`, so tests can still read the recorded requests during a stall.
      changed_.wait(lock, [this] { return !stall_ || stopping_; });
      if (stopping_) break;
    }
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                     "\r\nContent-Type: application/x-protobuf\r\nContent-Length: 0\r\n\r\n");
  }
}

std::vector<ReceivedRequest> OtlpReceiver::requests() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so callers can walk it while new requests arrive.
  return requests_;
}

std::vector<ReceivedSpan> OtlpReceiver::spans() const {
  std::vector<ReceivedSpan> out;
  for (const auto& req : requests()) {
    if (req.path.find("traces") == std::string::npos) continue;
    v1::ExportTraceServiceRequest msg;
    // Bodies that do not parse are skipped, so a test sees missing spans here, not an error.
    if (!msg.ParseFromString(req.body)) continue;
    for (const auto& rs : msg.resource_spans()) {
      const auto resource = resource_map(rs.resource());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& span : ss.spans()) out.push_back({span, resource, ss.scope().name()});
      }
    }
  }
  return out;
}

std::vector<ReceivedPoint> OtlpReceiver::points() const {
  std::vector<ReceivedPoint> out;
  for (const auto& req : requests()) {
    if (req.path.find("metrics") == std::string::npos) continue;
    v1::ExportMetricsServiceRequest msg;
    if (!msg.ParseFromString(req.body)) continue;
    for (const auto& rm : msg.resource_metrics()) {
      const auto resource = resource_map(rm.resource());
      for (const auto& sm : rm.scope_metrics()) {
        // Metrics that are neither sums nor histograms produce no point.
        for (const auto& m : sm.metrics()) {
          if (m.has_sum()) {
            for (const auto& dp : m.sum().data_points()) {
              ReceivedPoint p;
              p.metric = m.name();
              p.monotonic = m.sum().is_monotonic();
              p.temporality = m.sum().aggregation_temporality();
              p.attributes = attribute_map(dp.attributes());
              p.resource = resource;
              if (dp.value_case() == v1::NumberDataPoint::kAsInt) {
                p.kind = ReceivedPoint::Kind::sum_int;
                p.int_value = dp.as_int();
              } else {
                p.kind = ReceivedPoint::Kind::sum_double;
                p.double_value = dp.as_double();
              }
              out.push_back(std::move(p));
            }
          } else if (m.has_histogram()) {
            for (const auto& dp : m.histogram().data_points()) {
              ReceivedPoint p;
              p.metric = m.name();
              p.kind = ReceivedPoint::Kind::histogram;
              p.temporality = m.histogram().aggregation_temporality();
              p.attributes = attribute_map(dp.attributes());
              p.histogram = dp;
              p.resource = resource;
              out.push_back(std::move(p));
            }
          }
        }
      }
    }
  }
  return out;
}

bool OtlpReceiver::wait_for(const std::function<bool(const OtlpReceiver&)>& ready,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Called without `mu_`, because the check itself usually calls `requests` or `spans`, which
    // lock it, and the mutex is not recursive.
    if (ready(*this)) return true;
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      // The last look at the deadline also catches a request recorded between the check above and
      // the wait.
      return ready(*this);
    }
  }
}

}  // namespace lumo::otlp::testing

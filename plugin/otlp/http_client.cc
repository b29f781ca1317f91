#include "plugin/otlp/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "base/cancel.h"
#include "zemtra/connection.h"
#include "zemtra/name_lookup.h"

namespace lumo::otlp {
namespace {

constexpr std::string_view kUserAgent = "lumo-grafana-otlp-exporter-cpp/0.1.0";

char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool lower_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_char(x) == lower_char(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// Where a post goes: the parts of the URL the request needs.
struct Target {
  bool tls = false;
  std::string host;         // without brackets: the name looked up, SNI and certificate check
  std::uint16_t port = 0;
  std::string host_header;  // host[:port] as written
  std::string path;         // origin form: path and query, at least "/"
  std::optional<std::string> userinfo;  // decoded "user:password", sent as Basic credentials
  bool host_is_address = false;
};

lumo::expected<Target, std::string> parse_url(std::string_view url) {
  const auto bad = [](std::string why) { return lumo::unexpected("invalid OTLP URL: " + why); };
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  Target t;
  const std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return bad("the scheme is neither http nor https");
  }
  std::string_view rest = url.substr(sep + 3);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // The request line must stay one line of visible characters.
  if (std::any_of(path.begin(), path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f;
      })) {
    return bad("the path holds blanks or control characters");
  }
  t.path = path.empty() ? "/" : (path.front() == '?' ? "/" + std::string(path) : std::string(path));

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    t.userinfo = percent_decode(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 literal");
    t.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after the IPv6 literal");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (t.host.find(':') != std::string::npos) return bad("a colon in the host");
  }
  if (t.host.empty()) return bad("no host");
  if (std::any_of(t.host.begin(), t.host.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == '/' || c == '\\';
      })) {
    return bad("the host holds characters a host cannot have");
  }
  if (port.empty()) {
    t.port = t.tls ? 443 : 80;
    t.host_header = authority.front() == '[' ? "[" + t.host + "]" : t.host;
  } else {
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535 ||
        std::stoul(std::string(port)) == 0) {
      return bad("invalid port");
    }
    t.port = static_cast<std::uint16_t>(std::stoul(std::string(port)));
    t.host_header = std::string(authority);
  }
  unsigned char ip[16];
  t.host_is_address =
      inet_pton(AF_INET, t.host.c_str(), ip) == 1 || inet_pton(AF_INET6, t.host.c_str(), ip) == 1;
  return t;
}

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "TLS error " + std::to_string(e);
}

bool read_whole_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

// Adds every certificate of a PEM text; how many were added.
int add_pem_roots(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return n;
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE on a connection the peer
// has closed; the plugin ignores that signal, but the client must not depend on it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// How one attempt ended.
enum class Fail { none, retry, final };
struct Outcome {
  long status = 0;
  Fail fail = Fail::none;
  std::string error;
  std::optional<Clock::duration> retry_after;
};

Outcome failed(Fail how, std::string why) { return Outcome{0, how, std::move(why), std::nullopt}; }

// Every wait of one attempt: until the attempt's end or the abort signal's limit.
class Waiter {
 public:
  enum class Result { ready, timed_out, aborted, error };
  Waiter(const zemtra::AbortSignal& abort, Clock::time_point attempt_end)
      : abort_(abort), attempt_end_(attempt_end) {}

  Clock::time_point limit() const { return std::min(attempt_end_, abort_.limit()); }

  Result wait(int fd, short events) const {
    for (;;) {
      const auto now = Clock::now();
      const auto abort_limit = abort_.limit();
      if (now >= abort_limit) return Result::aborted;
      if (now >= attempt_end_) return Result::timed_out;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(attempt_end_, abort_limit) - now);
      const bool have_wake = abort_.fd() >= 0;
      const auto cap = have_wake ? std::chrono::milliseconds(60'000) : kCancelPollInterval;
      pollfd fds[2] = {{fd, events, 0}, {abort_.fd(), POLLIN, 0}};
      const int r = ::poll(fds, have_wake ? 2 : 1, static_cast<int>(std::min(left, cap).count()));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Result::error;
      }
      if (have_wake && (fds[1].revents & POLLIN) != 0) abort_.drain();
      if (fds[0].revents != 0) return Result::ready;
    }
  }

  static std::string describe(Result r, std::string_view during) {
    std::string what(during);
    switch (r) {
      case Result::timed_out: return what + " timed out";
      case Result::aborted: return what + " aborted";
      default: return what + " failed";
    }
  }

 private:
  const zemtra::AbortSignal& abort_;
  Clock::time_point attempt_end_;
};

constexpr int kBroken = -1;  // read_some / write_all: the connection failed
constexpr int kWaitEnded = -2;

// One TCP connection, in TLS when `ssl` is set.
class Connection {
 public:
  Connection() = default;
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the first address that accepts.
  Outcome open(const std::vector<zemtra::NetAddress>& addresses, const Waiter& waiter) {
    std::string last = "no address";
    for (const auto& a : addresses) {
      const int fd = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        last = "socket: " + std::string(std::strerror(errno));
        continue;
      }
      int err = 0;
      if (::connect(fd, a.address(), a.length) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
          const auto w = waiter.wait(fd, POLLOUT);
          if (w != Waiter::Result::ready) {
            ::close(fd);
            return failed(Fail::final, Waiter::describe(w, "connecting to " + a.text()));
          }
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
      if (err != 0) {
        last = "could not connect to " + a.text() + ": " + std::strerror(err);
        ::close(fd);
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      return {};
    }
    return failed(Fail::retry, last);
  }

  Outcome start_tls(SSL_CTX* ctx, const Target& target, const Waiter& waiter) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return failed(Fail::final, "TLS set-up failed");
    if (target.host_is_address) {
      // Addresses are checked against the certificate's IP entries and are never sent as SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), target.host.c_str()) != 1) {
        return failed(Fail::final, "TLS set-up failed");
      }
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set_tlsext_host_name(ssl_, target.host.c_str()) != 1 ||
          SSL_set1_host(ssl_, target.host.c_str()) != 1) {
        return failed(Fail::final, "TLS set-up failed");
      }
    }
    for (;;) {
      ERR_clear_error();
      const int r = SSL_connect(ssl_);
      if (r == 1) return {};
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        const auto w = waiter.wait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
        if (w != Waiter::Result::ready) return failed(Fail::final, Waiter::describe(w, "TLS handshake"));
        continue;
      }
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return failed(Fail::final, "TLS certificate of " + target.host +
                                       " not accepted: " + X509_verify_cert_error_string(verify));
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return failed(Fail::final, "TLS handshake with " + target.host + " failed: connection closed");
      }
      return failed(Fail::final, "TLS handshake with " + target.host + " failed: " + openssl_error());
    }
  }

  // 0 when everything was written, kBroken or kWaitEnded otherwise (`why` says which).
  int write_all(std::string_view data, const Waiter& waiter, std::string* why) {
    while (!data.empty()) {
      std::size_t n = 0;
      int want = 0;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
          const int e = SSL_get_error(ssl_, 0);
          if (e == SSL_ERROR_WANT_READ) want = POLLIN;
          else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
          else return broken(why, "sending the request failed");
        }
      } else {
        const ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w >= 0) {
          n = static_cast<std::size_t>(w);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          want = POLLOUT;
        } else {
          return broken(why, "sending the request failed: " + std::string(std::strerror(errno)));
        }
      }
      if (want != 0) {
        const auto w = waiter.wait(fd_, static_cast<short>(want));
        if (w != Waiter::Result::ready) {
          *why = Waiter::describe(w, "sending the request");
          return kWaitEnded;
        }
        continue;
      }
      data.remove_prefix(n);
    }
    return 0;
  }

  // Bytes read (> 0), 0 at the end of the stream, kBroken or kWaitEnded.
  long read_some(char* buf, std::size_t size, const Waiter& waiter, std::string* why) {
    for (;;) {
      int want = 0;
      if (ssl_ != nullptr) {
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buf, size, &n) == 1) return static_cast<long>(n);
        const int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
        else return broken(why, "reading the answer failed");
      } else {
        const ssize_t r = ::recv(fd_, buf, size, 0);
        if (r >= 0) return r;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          want = POLLIN;
        } else {
          return broken(why, "reading the answer failed: " + std::string(std::strerror(errno)));
        }
      }
      const auto w = waiter.wait(fd_, static_cast<short>(want));
      if (w != Waiter::Result::ready) {
        *why = Waiter::describe(w, "waiting for the answer");
        return kWaitEnded;
      }
    }
  }

 private:
  static int broken(std::string* why, std::string text) {
    ERR_clear_error();
    *why = std::move(text);
    return kBroken;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
};

// Reads the collector's answer through a small buffer, within the size bounds.
class AnswerReader {
 public:
  AnswerReader(Connection& c, const Waiter& w) : conn_(c), waiter_(w) {}

  Outcome read() {
    std::size_t header_bytes = 0;
    long status = 0;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::optional<Clock::duration> retry_after;
    for (int interim = 0;; ++interim) {
      std::string_view line;
      if (!next_line(&line, &header_bytes)) return end_before_status(header_bytes);
      // "HTTP/1.1 200 OK"
      if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
          !all_digits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' ')) {
        return failed(Fail::final, "the answer is not HTTP/1.1");
      }
      status = std::stol(std::string(line.substr(9, 3)));
      content_length.reset();
      chunked = false;
      retry_after.reset();
      for (;;) {
        if (!next_line(&line, &header_bytes)) return cut_short_or(error_);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return failed(Fail::final, "malformed answer header");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        if (lower_equal(name, "content-length")) {
          if (!all_digits(value) || value.size() > 18) return failed(Fail::final, "malformed Content-Length");
          const std::uint64_t n = std::stoull(std::string(value));
          if (content_length && *content_length != n) return failed(Fail::final, "conflicting Content-Length");
          content_length = n;
        } else if (lower_equal(name, "transfer-encoding")) {
          const std::string v = lower(value);
          const std::size_t last_comma = v.rfind(',');
          chunked = trim(last_comma == std::string::npos ? std::string_view(v)
                                                         : std::string_view(v).substr(last_comma + 1)) == "chunked";
          if (!chunked) return failed(Fail::final, "unsupported Transfer-Encoding");
        } else if (lower_equal(name, "retry-after")) {
          retry_after = parse_retry_after(value);
        }
      }
      // Interim answers (100 Continue and the like) precede the real one.
      if (status >= 100 && status < 200 && status != 101 && interim < 16) continue;
      break;
    }
    Outcome out{status, Fail::none, {}, retry_after};
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) return out;
    std::string why;
    if (chunked) {
      if (!read_chunked(&why, &header_bytes)) return failed(Fail::final, why);
    } else if (content_length) {
      if (*content_length > kMaxResponseBodyBytes) return oversize();
      if (!skip(*content_length, &why)) return failed(Fail::final, why);
    } else {
      // Delimited by the end of the connection.
      for (;;) {
        const long n = fill();
        if (n == 0) break;
        if (n < 0) return failed(Fail::final, error_);
        body_ += buf_.size() - pos_;
        pos_ = buf_.size();
        if (body_ > kMaxResponseBodyBytes) return oversize();
      }
    }
    return out;
  }

 private:
  static Outcome oversize() {
    return failed(Fail::final, "the answer exceeds " + std::to_string(kMaxResponseBodyBytes) + " bytes");
  }

  // Nothing or part of a status line arrived: the connection broke before the collector
  // answered, which is worth another attempt (it may have been an idle connection's close).
  Outcome end_before_status(std::size_t header_bytes) {
    if (header_bytes > kMaxResponseHeaderBytes) return failed(Fail::final, error_);
    if (wait_ended_) return failed(Fail::final, error_);
    return failed(Fail::retry, error_.empty() ? "connection closed before an answer" : error_);
  }
  Outcome cut_short_or(const std::string& why) const {
    return failed(Fail::final, why.empty() ? "the answer was cut short" : why);
  }

  static std::optional<Clock::duration> parse_retry_after(std::string_view v) {
    if (all_digits(v)) {
      if (v.size() > 9) return std::chrono::seconds(999'999'999);
      return std::chrono::seconds(std::stol(std::string(v)));
    }
    // An HTTP-date: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm tm{};
    const std::string text(v);
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const time_t when = timegm(&tm);
    const time_t now = ::time(nullptr);
    return std::chrono::seconds(when > now ? when - now : 0);
  }

  // Reads more bytes into the buffer; > 0, 0 at the end, < 0 on failure (error_ says why).
  long fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    char chunk[16384];
    const long n = conn_.read_some(chunk, sizeof chunk, waiter_, &error_);
    if (n == kWaitEnded) wait_ended_ = true;
    if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
    return n;
  }

  // One CRLF-ended line (the CR is optional); counts its bytes against the header bound.
  bool next_line(std::string_view* line, std::size_t* counted) {
    for (;;) {
      const std::size_t eol = buf_.find('\n', pos_);
      if (eol != std::string::npos) {
        *counted += eol + 1 - pos_;
        if (*counted > kMaxResponseHeaderBytes) {
          error_ = "the answer's headers exceed " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
          return false;
        }
        std::string_view l(buf_.data() + pos_, eol - pos_);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line_ = std::string(l);
        *line = line_;
        pos_ = eol + 1;
        compact();
        return true;
      }
      if (*counted + (buf_.size() - pos_) > kMaxResponseHeaderBytes) {
        *counted += buf_.size() - pos_;
        error_ = "the answer's headers exceed " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
        return false;
      }
      if (fill() <= 0) return false;
    }
  }

  // Consumes `n` body bytes.
  bool skip(std::uint64_t n, std::string* why) {
    while (n > 0) {
      if (pos_ == buf_.size()) {
        const long r = fill();
        if (r <= 0) {
          *why = r == 0 ? "the answer was cut short" : error_;
          return false;
        }
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf_.size() - pos_));
      pos_ += take;
      n -= take;
      body_ += take;
      compact();
    }
    return true;
  }

  bool read_chunked(std::string* why, std::size_t* trailer_bytes) {
    std::size_t line_bytes = 0;
    for (;;) {
      std::string_view line;
      if (!next_line(&line, &line_bytes)) {
        *why = error_.empty() ? "the answer was cut short" : error_;
        return false;
      }
      const std::string_view size_text = trim(line.substr(0, line.find(';')));
      std::uint64_t size = 0;
      if (size_text.empty() || size_text.size() > 15) {
        *why = "malformed chunk size";
        return false;
      }
      for (char c : size_text) {
        const int v = hex_value(c);
        if (v < 0) {
          *why = "malformed chunk size";
          return false;
        }
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      if (size == 0) break;
      if (body_ + size > kMaxResponseBodyBytes) {
        *why = "the answer exceeds " + std::to_string(kMaxResponseBodyBytes) + " bytes";
        return false;
      }
      if (!skip(size, why)) return false;
      if (!next_line(&line, &line_bytes) || !line.empty()) {
        *why = error_.empty() ? "malformed chunk" : error_;
        return false;
      }
    }
    // Trailers, up to the empty line.
    for (;;) {
      std::string_view line;
      if (!next_line(&line, trailer_bytes)) {
        *why = error_.empty() ? "the answer was cut short" : error_;
        return false;
      }
      if (line.empty()) return true;
    }
  }

  void compact() {
    if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  Connection& conn_;
  const Waiter& waiter_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t body_ = 0;
  std::string line_;
  std::string error_;
  bool wait_ended_ = false;
};

bool retryable_status(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

struct HttpClient::Impl {
  Target target;
  std::string head;  // request line and headers up to Content-Length (exclusive)
  bool gzip = false;
  SSL_CTX* tls = nullptr;
  zemtra::AbortSignal abort;
  std::minstd_rand jitter{std::random_device{}()};
  ~Impl() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  Outcome attempt(std::string_view body, Clock::time_point attempt_end) {
    const Waiter waiter(abort, attempt_end);
    auto addresses = zemtra::lookup_host(target.host, target.port, attempt_end, &abort);
    if (!addresses) {
      const bool gave_up = addresses.error().status_code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                           addresses.error().status_code == grpc::StatusCode::CANCELLED;
      return failed(gave_up ? Fail::final : Fail::retry, addresses.error().message);
    }
    SigpipeGuard no_sigpipe;
    Connection conn;
    if (Outcome o = conn.open(*addresses, waiter); o.fail != Fail::none) return o;
    if (tls != nullptr) {
      if (Outcome o = conn.start_tls(tls, target, waiter); o.fail != Fail::none) return o;
    }
    std::string request = head;
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string why;
    // Header and body go out in one write where they fit, so small posts cost one packet.
    if (body.size() <= 64 * 1024) {
      request.append(body);
      if (conn.write_all(request, waiter, &why) != 0) return send_failed(why);
    } else if (conn.write_all(request, waiter, &why) != 0 || conn.write_all(body, waiter, &why) != 0) {
      return send_failed(why);
    }
    return AnswerReader(conn, waiter).read();
  }

  static Outcome send_failed(std::string why) {
    const bool gave_up = why.ends_with("timed out") || why.ends_with("aborted");
    return failed(gave_up ? Fail::final : Fail::retry, std::move(why));
  }

  // Sleeps until `wake`; false when the abort signal's limit comes first.
  bool pause_until(Clock::time_point wake) const {
    for (;;) {
      const auto now = Clock::now();
      if (now >= abort.limit()) return false;
      if (now >= wake) return true;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(wake, abort.limit()) - now);
      const bool have_wake = abort.fd() >= 0;
      pollfd fd{abort.fd(), POLLIN, 0};
      const auto cap = have_wake ? left : std::min<std::chrono::milliseconds>(left, kCancelPollInterval);
      ::poll(&fd, have_wake ? 1 : 0, static_cast<int>(cap.count()));
      if (have_wake && (fd.revents & POLLIN) != 0) abort.drain();
    }
  }
};

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  out.resize(written);
  return out;
}

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

lumo::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(const ExporterConfig& cfg) {
  auto target = parse_url(cfg.url);
  if (!target) return lumo::unexpected(std::move(target).error());
  std::unique_ptr<HttpClient> client(new HttpClient());
  client->impl_ = std::make_unique<Impl>();
  client->url_ = cfg.url;
  client->timeout_ = cfg.timeout;
  Impl& impl = *client->impl_;
  impl.target = *std::move(target);
  impl.gzip = cfg.compression == Compression::gzip;

  // Our defaults first; a configured header of the same name replaces ours. The framing
  // headers are ours alone: a configured one could only make the request unreadable.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", impl.target.host_header},
      {"User-Agent", std::string(kUserAgent)},
      {"Content-Type", "application/x-protobuf"},
  };
  if (impl.gzip) headers.emplace_back("Content-Encoding", "gzip");
  if (impl.target.userinfo) headers.emplace_back("Authorization", "Basic " + base64(*impl.target.userinfo));
  for (const auto& [name, value] : cfg.headers) {
    if (lower_equal(name, "content-length") || lower_equal(name, "transfer-encoding") ||
        lower_equal(name, "connection") || lower_equal(name, "expect")) {
      continue;
    }
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& h) { return lower_equal(h.first, name); });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  impl.head = "POST " + impl.target.path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) impl.head += name + ": " + value + "\r\n";
  // One connection per post: exports come seconds apart, and a fresh connection never meets a
  // collector's idle close half-way.
  impl.head += "Connection: close\r\n";

  if (impl.target.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return lumo::unexpected("TLS could not start: " + openssl_error());
    impl.tls = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A collector that closes without a TLS close_notify has still sent its whole answer when
    // the answer is delimited by the end of the connection.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);

    std::string pem;
    std::string from;
    if (!cfg.certificate_file.empty()) {
      if (!read_whole_file(cfg.certificate_file, &pem)) {
        return lumo::unexpected("OTLP certificate file " + cfg.certificate_file + " could not be read");
      }
      from = cfg.certificate_file;
    } else {
      auto roots = zemtra::load_trust_roots();
      if (!roots) {
        return lumo::unexpected(roots.error().message +
                                (roots.error().cause.empty() ? "" : ": " + roots.error().cause));
      }
      pem = *std::move(roots);
      from = "the system trust store";
    }
    if (add_pem_roots(SSL_CTX_get_cert_store(ctx), pem) == 0) {
      return lumo::unexpected("no usable certificate in " + from);
    }
    if (!cfg.client_certificate_file.empty()) {
      const std::string& key = cfg.client_key_file.empty() ? cfg.client_certificate_file : cfg.client_key_file;
      if (SSL_CTX_use_certificate_chain_file(ctx, cfg.client_certificate_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        return lumo::unexpected("OTLP client certificate " + cfg.client_certificate_file +
                                " or its key could not be loaded");
      }
    }
  }
  return client;
}

void HttpClient::abort_at(Clock::time_point when) { impl_->abort.abort_at(when); }

bool HttpClient::post(std::string_view body, Clock::time_point deadline) {
  Impl& impl = *impl_;
  std::string compressed;
  if (impl.gzip) {
    compressed = gzip_compress(body);
    if (compressed.empty()) {
      last_error_ = "compression failed";
      return false;
    }
    body = compressed;
  }

  std::chrono::milliseconds backoff{100};
  for (bool first = true;; first = false) {
    const auto now = Clock::now();
    const auto limit = std::min(deadline, impl.abort.limit());
    if (now >= limit) {
      if (first) last_error_ = "no time left";
      return false;
    }
    const auto attempt_end = std::min(limit, now + timeout_);
    const Outcome o = impl.attempt(body, attempt_end);
    last_status_ = o.status;
    last_error_ = o.error;
    if (o.fail == Fail::none && o.status >= 200 && o.status < 300) return true;
    if (o.fail == Fail::none && !retryable_status(o.status)) {
      last_error_ = "the collector answered " + std::to_string(o.status);
      return false;
    }
    if (o.fail == Fail::final) return false;
    if (o.fail == Fail::none) last_error_ = "the collector answered " + std::to_string(o.status);

    auto wait = backoff + std::chrono::milliseconds(impl.jitter() % (backoff.count() / 2 + 1));
    if (o.retry_after && *o.retry_after > Clock::duration::zero()) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(*o.retry_after);
    }
    backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    // Waiting past the deadline would only end in giving up later.
    if (Clock::now() + wait >= std::min(deadline, impl.abort.limit())) return false;
    if (!impl.pause_until(Clock::now() + wait)) return false;
  }
}

}  // namespace lumo::otlp

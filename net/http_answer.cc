/*
 * Reads one HTTP/1.x answer from a byte source, keeping the status and retry delay and only
 * counting the body. read() takes status line and headers through next_line, then picks the
 * framing: no body, chunks, a stated length, or the end of the connection. Everything draws on one
 * buffer, buf_, consumed up to pos_ and refilled by fill(). Failures are final unless the
 * connection broke before a status line, which is marked for retry.
 */
#include "net/http_answer.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "net/http_text.h"

namespace lumo::net::http {

using Clock = std::chrono::steady_clock;

Outcome AnswerReader::read_tunnel_answer() {
  tunnel_ = true;
  Outcome o = read();
  // A 2xx answer stops right after its headers, so bytes left in the buffer arrived before the
  // tunnel was used; they would stay here, unseen by whoever reads the tunnel next.
  if (o.fail == Fail::none && pos_ != buf_.size()) {
    return failed(Fail::final, "the proxy sent bytes before the tunnel was open");
  }
  return o;
}

Outcome AnswerReader::read() {
  std::size_t header_bytes = 0;
  long status = 0;
  // At most 18 digits are accepted, so the largest value never is a length (a sentinel rather
  // than std::optional, which GCC 12 takes for uninitialised here).
  constexpr std::uint64_t kNoLength = UINT64_MAX;
  std::uint64_t content_length = kNoLength;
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
    // Three digits such as "099" pass the shape check above, but are no status.
    if (status < 100) return failed(Fail::final, "the answer is not HTTP/1.1");
    // Headers of an interim answer must not frame the real one, so these start afresh each round.
    // header_bytes does not: all the rounds share one bound.
    content_length = kNoLength;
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
        // At most 18 digits got this far, so the number fits 64 bits and cannot equal kNoLength. A
        // repeated header is accepted if it gives the same length.
        const std::uint64_t n = std::stoull(std::string(value));
        if (content_length != kNoLength && content_length != n) return failed(Fail::final, "conflicting Content-Length");
        content_length = n;
      } else if (lower_equal(name, "transfer-encoding")) {
        const std::string v = lower(value);
        const std::size_t last_comma = v.rfind(',');
        // Only the last coding frames the body: "gzip, Chunked" is lowered, cut after the comma
        // and trimmed to "chunked".
        chunked = trim(last_comma == std::string::npos ? std::string_view(v)
                                                       : std::string_view(v).substr(last_comma + 1)) == "chunked";
        if (!chunked) return failed(Fail::final, "unsupported Transfer-Encoding");
      } else if (lower_equal(name, "retry-after")) {
        retry_after = parse_retry_after(value);
      }
    }
    // Interim answers (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200 && status != 101 && interim < 16) continue;
    // 101 ends the loop because the connection changes protocol after it. Up to 16 interim answers
    // are skipped (`interim` 0 to 15); a 17th is returned as the answer itself.
    break;
  }
  Outcome out{status, Fail::none, {}, retry_after};
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return out;
  // What follows a 2xx here belongs to the tunnel, so a Content-Length or Transfer-Encoding is
  // ignored.
  if (tunnel_ && status >= 200 && status < 300) return out;
  std::string why;
  if (chunked) {
    if (!read_chunked(&why, &header_bytes)) return failed(Fail::final, why);
  } else if (content_length != kNoLength) {
    // Refused on the announced length, before any more of the body is read.
    if (content_length > kMaxResponseBodyBytes) return oversize();
    if (!skip(content_length, &why)) return failed(Fail::final, why);
  } else {
    // Delimited by the end of the connection.
    for (;;) {
      const long n = fill();
      // With no length announced, the end of the connection is the regular finish, not a cut.
      if (n == 0) break;
      if (n < 0) return failed(Fail::final, error_);
      body_ += buf_.size() - pos_;
      pos_ = buf_.size();
      if (body_ > kMaxResponseBodyBytes) return oversize();
    }
  }
  return out;
}

Outcome AnswerReader::oversize() {
  return failed(Fail::final, "the answer exceeds " + std::to_string(kMaxResponseBodyBytes) + " bytes");
}

// Nothing or part of a status line arrived: the connection broke before the server
// answered, which is worth another attempt (it may have been an idle connection's close).
Outcome AnswerReader::end_before_status(std::size_t header_bytes) {
  if (header_bytes > kMaxResponseHeaderBytes) return failed(Fail::final, error_);
  // A wait that ran out or was aborted would leave no time for another attempt, so it is final.
  if (wait_ended_) return failed(Fail::final, error_);
  return failed(Fail::retry, error_.empty() ? "connection closed before an answer" : error_);
}
Outcome AnswerReader::cut_short_or(const std::string& why) const {
  return failed(Fail::final, why.empty() ? "the answer was cut short" : why);
}

std::optional<Clock::duration> AnswerReader::parse_retry_after(std::string_view v) {
  // Longer waits than this (some 31 years) are all "past any deadline"; a wait of a date in
  // the year 9999 would not even fit the clock's nanoseconds.
  constexpr long kMaxSeconds = 999'999'999;
  if (all_digits(v)) {
    // Nine digits reach at most kMaxSeconds, so only longer texts need the cap, and stol below
    // cannot overflow.
    if (v.size() > 9) return std::chrono::seconds(kMaxSeconds);
    return std::chrono::seconds(std::stol(std::string(v)));
  }
  // An HTTP-date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  const std::string text(v);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const time_t when = timegm(&tm);
  const time_t now = ::time(nullptr);
  // A date already past gives a wait of 0, not a negative one.
  return std::chrono::seconds(when > now ? std::min<time_t>(when - now, kMaxSeconds) : 0);
}

// Reads more bytes into the buffer; > 0, 0 at the end, < 0 on failure (error_ says why).
long AnswerReader::fill() {
  // Only a fully consumed buffer is emptied here; a partial line must stay for the bytes that
  // complete it.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[16384];
  const long n = source_(chunk, sizeof chunk, &error_);
  // Remembered apart from the error text, so that end_before_status can tell it from a broken
  // connection.
  if (n == kWaitEnded) wait_ended_ = true;
  if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
  return n;
}

// One CRLF-ended line (the CR is optional); counts its bytes against the header bound.
bool AnswerReader::next_line(std::string_view* line, std::size_t* counted) {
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
      // Copied out because compact() and fill() may move the buffer. The caller's view points into
      // line_ and holds only until the next call.
      line_ = std::string(l);
      *line = line_;
      pos_ = eol + 1;
      compact();
      return true;
    }
    // Stops a line that never ends while it is still arriving. Raising the count past the bound
    // also tells end_before_status that this was no closed connection.
    if (*counted + (buf_.size() - pos_) > kMaxResponseHeaderBytes) {
      *counted += buf_.size() - pos_;
      error_ = "the answer's headers exceed " + std::to_string(kMaxResponseHeaderBytes) + " bytes";
      return false;
    }
    if (fill() <= 0) return false;
  }
}

// Consumes `n` body bytes.
bool AnswerReader::skip(std::uint64_t n, std::string* why) {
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

bool AnswerReader::read_chunked(std::string* why, std::size_t* trailer_bytes) {
  // Size lines have a count of their own, while trailers go on with the headers' count and share
  // their bound.
  std::size_t line_bytes = 0;
  for (;;) {
    std::string_view line;
    if (!next_line(&line, &line_bytes)) {
      *why = error_.empty() ? "the answer was cut short" : error_;
      return false;
    }
    // A chunk extension is dropped: "1A;x=y" leaves "1A", which the loop below turns into 1 * 16 +
    // 10 = 26.
    const std::string_view size_text = trim(line.substr(0, line.find(';')));
    std::uint64_t size = 0;
    // Fifteen hex digits are 60 bits, so the sum below cannot overflow.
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
    // The data of a chunk must be followed by an empty line; anything else means that size and
    // data disagree.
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

void AnswerReader::compact() {
  // Erasing moves the unread rest, so it waits until more is consumed than remains: 70000 of
  // 100000 bytes are dropped at the cost of moving 30000, but 70000 of 200000 stay.
  if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

AnswerCheck check_answer(std::string_view bytes, std::size_t piece) {
  // A piece of 0 would make the source return 0, which the reader takes for the end of the
  // connection.
  piece = std::max<std::size_t>(piece, 1);
  AnswerReader reader([&](char* buf, std::size_t size, std::string*) -> long {
    // Once `bytes` is used up this gives 0, so the reader sees a closed connection after the last
    // byte.
    const std::size_t n = std::min({size, piece, bytes.size()});
    std::memcpy(buf, bytes.data(), n);
    bytes.remove_prefix(n);
    return static_cast<long>(n);
  });
  const Outcome o = reader.read();
  return AnswerCheck{o.status, o.fail == Fail::none, o.fail == Fail::retry, o.error};
}

}  // namespace lumo::net::http

/*
 * Splits a URI reference into views of the caller's text and checks the bytes of each part against
 * that part's own character set. The scheme is taken from the front, then the fragment and the
 * query are cut from the back, so that authority and path are read from what lies between `pos`
 * and `end`. A failed check ends the parse with the byte position it found. Nothing is copied or
 * decoded: percent escapes stay as written, and the result is usable only while the text lives.
 */
#include "net/uri.h"

#include <arpa/inet.h>

#include <string>

namespace lumo::net {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// The view leaves out the literal's terminating NUL, so a zero byte in the input is not taken for
// a delimiter.
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != npos; }

// reg-name, userinfo (with ':'), path segments (with ':' and '@'), query and fragment (with
// '/' and '?' as well): each is a set of allowed bytes plus percent-encoded octets.
enum class Part { reg_name, userinfo, path, query };

// '%' is refused for every part here, because first_bad must see it first and check the two digits
// after it.
bool allowed(Part part, char c) {
  if (is_unreserved(c) || is_sub_delim(c)) return true;
  switch (part) {
    case Part::reg_name: return false;
    case Part::userinfo: return c == ':';
    case Part::path: return c == ':' || c == '@' || c == '/';
    case Part::query: return c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

// The position of the first byte of text[from, to) that does not fit `part`, or npos.
std::size_t first_bad(std::string_view text, std::size_t from, std::size_t to, Part part) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie before `to`, so an escape cannot borrow bytes from the next part:
      // "a%4" fails at 1, the percent sign, while "a%4g" fails at 3, the wrong digit.
      if (i + 2 >= to) return i;
      if (!is_hex(text[i + 1])) return i + 1;
      if (!is_hex(text[i + 2])) return i + 2;
      i += 2;
      continue;
    }
    if (!allowed(part, c)) return i;
  }
  return npos;
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ipv_future(std::string_view s) {
  // The shortest form is four bytes, as in "v1.a".
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && is_hex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.') return false;
  ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (!is_unreserved(s[i]) && !is_sub_delim(s[i]) && s[i] != ':') return false;
  }
  return true;
}

bool is_ipv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  // Without this filter an embedded zero byte would end the C string early, and inet_pton would
  // judge only the text before it.
  for (char c : s) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  unsigned char out[16];
  return inet_pton(AF_INET6, std::string(s).c_str(), out) == 1;
}

}  // namespace

lumo::expected<UriReference, std::string> parse_uri_reference(std::string_view text) {
  const auto fail = [](std::size_t at) {
    return lumo::unexpected("syntax error at position " + std::to_string(at));
  };
  UriReference u;
  std::size_t pos = 0;

  // A ':' before any '/', '?' or '#' ends a scheme; a relative reference cannot have one
  // there (its first path segment must not hold a colon).
  const std::size_t delim = text.find_first_of(":/?#");
  if (delim != npos && text[delim] == ':') {
    if (delim == 0 || !is_alpha(text[0])) return fail(0);
    for (std::size_t i = 1; i < delim; ++i) {
      const char c = text[i];
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail(i);
    }
    u.scheme = text.substr(0, delim);
    pos = delim + 1;
  }

  std::size_t end = text.size();
  // The first '#' starts the fragment; a second one is not an allowed byte, so "a#b#c" fails at 3.
  if (const std::size_t hash = text.find('#', pos); hash != npos) {
    if (auto bad = first_bad(text, hash + 1, end, Part::query); bad != npos) return fail(bad);
    u.fragment = text.substr(hash + 1);
    end = hash;
  }
  // A '?' behind the '#' belongs to the fragment: "a#b?c" has no query.
  if (const std::size_t q = text.find('?', pos); q != npos && q < end) {
    if (auto bad = first_bad(text, q + 1, end, Part::query); bad != npos) return fail(bad);
    u.query = text.substr(q + 1, end - q - 1);
    end = q;
  }

  std::size_t path_from = pos;
  if (end - pos >= 2 && text.substr(pos, 2) == "//") {
    u.has_authority = true;
    const std::size_t a = pos + 2;
    std::size_t b = text.find('/', a);
    if (b == npos || b > end) b = end;
    path_from = b;

    std::size_t host_from = a;
    if (const std::size_t at = text.find('@', a); at != npos && at < b) {
      if (auto bad = first_bad(text, a, at, Part::userinfo); bad != npos) return fail(bad);
      u.userinfo = text.substr(a, at - a);
      host_from = at + 1;
    }
    std::size_t port_from = npos;
    if (host_from < b && text[host_from] == '[') {
      const std::size_t close = text.find(']', host_from);
      // A missing ']' is reported at the end of the authority, where it was still awaited.
      if (close == npos || close >= b) return fail(b);
      const std::string_view literal = text.substr(host_from + 1, close - host_from - 1);
      if (!is_ipv6(literal) && !is_ipv_future(literal)) return fail(host_from + 1);
      u.host = literal;
      u.ip_literal = true;
      if (close + 1 < b) {
        if (text[close + 1] != ':') return fail(close + 1);
        port_from = close + 2;
      }
    } else {
      std::size_t colon = text.find(':', host_from);
      // A colon beyond the authority belongs to the path or a later part and does not start a
      // port.
      if (colon == npos || colon > b) colon = b;
      if (auto bad = first_bad(text, host_from, colon, Part::reg_name); bad != npos) return fail(bad);
      u.host = text.substr(host_from, colon - host_from);
      if (colon < b) port_from = colon + 1;
    }
    // "h:" passes and gives the same empty port view as "h".
    if (port_from != npos) {
      for (std::size_t i = port_from; i < b; ++i) {
        if (!is_digit(text[i])) return fail(i);
      }
      u.port = text.substr(port_from, b - port_from);
    }
  }

  if (auto bad = first_bad(text, path_from, end, Part::path); bad != npos) return fail(bad);
  u.path = text.substr(path_from, end - path_from);
  return u;
}

}  // namespace lumo::net

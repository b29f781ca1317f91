/*
 * Appends JSON text straight to a caller's string, either through free functions for single values
 * or through a Writer that also tracks nesting. Each Writer value runs between before_value(),
 * which settles the comma or uses up the pending key, and after_value(), which records where the
 * enclosing object's member ends. Those byte offsets let end_object() rearrange text already
 * written, so values are formatted once and later moved as bytes.
 */
#include "json/writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "json/escape.h"

namespace lumo::json {

// The word-at-a-time form: most texts have long runs of bytes that need no escape.
void append_escaped(std::string& out, std::string_view s) { append_json_escaped(out, s); }

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_escaped(out, s);
  out.push_back('"');
}

void append_int64(std::string& out, std::int64_t v) {
  // The longest texts, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room here or in append_uint64.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool append_finite_double(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return true;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // Shortest round-trip form needs at most 17 significant digits, so 20 places suffice.
  char digits[20];
  int n = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars accepts a leading minus but not a plus, hence the skip.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);

  if (exp >= -5 && exp <= 15) {
    // 1.5e-05 has digits 15 and exp -5: "0.", four zeros, then 15 gives 0.000015.
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    } else if (exp < n - 1) {
      // 123.45 has digits 12345 and exp 2, so three digits go before the point.
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
      // 1200 has digits 12 and exp 3: two zeros are added, then ".0" keeps it a double.
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exp - n + 1), '0');
      out.append(".0");
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char eb[8];
    // Reprinting the exponent drops the zero padding of to_chars: 1e-06 becomes 1e-6.
    auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
    out.append(eb, er.ptr);
  }
  return true;
}

void append_double(std::string& out, double v) {
  if (!append_finite_double(out, v)) append_null(out);
}

void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }
void append_null(std::string& out) { out.append("null"); }

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_string(out, s);
  return out;
}

std::string double_text(double v) {
  std::string out;
  append_double(out, v);
  return out;
}

// ---- Writer ----

void Writer::before_value() {
  if (stack_.empty()) return;
  Scope& s = stack_.back();
  if (s.object) {
    // key() has already placed any comma, so a member value only clears the flag.
    assert(key_pending_ && "object member written without a key");
    key_pending_ = false;
    return;
  }
  if (s.count++ > 0) out_.push_back(',');
}

void Writer::after_value() {
  if (stack_.empty()) return;
  Scope& s = stack_.back();
  // After a nested container closes, its parent is on top again, so this end covers the whole
  // nested text.
  if (s.object) s.members.back().end = out_.size();
}

void Writer::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().object && !key_pending_);
  Scope& s = stack_.back();
  if (s.count++ > 0) out_.push_back(',');
  // The comparison is strict, so a repeated name also clears the flag and gets resolved in
  // reorder().
  if (!s.members.empty() && s.sorted && !(s.members.back().name < name)) s.sorted = false;
  // Taken after the comma, so the span holds only name, colon and value; after_value() fills in
  // the end.
  s.members.push_back(Member{std::string(name), out_.size(), 0});
  append_string(out_, name);
  out_.push_back(':');
  key_pending_ = true;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back(Scope{true, true, out_.size(), 0, {}});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Scope{false, true, out_.size(), 0, {}});
}

void Writer::end_object() {
  assert(!stack_.empty() && stack_.back().object && !key_pending_);
  // Must run before the closing brace is appended, because reorder() replaces everything up to the
  // end of the string.
  if (!stack_.back().sorted) reorder(stack_.back());
  stack_.pop_back();
  out_.push_back('}');
  after_value();
}

void Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  stack_.pop_back();
  out_.push_back(']');
  after_value();
}

void Writer::reorder(Scope& s) {
  std::vector<Member>& m = s.members;
  // Stability keeps equal names in writing order, which the last-wins rule relies on: b:1, a:2,
  // b:3 sorts to a:2, b:1, b:3 and yields a:2, b:3.
  std::stable_sort(m.begin(), m.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  std::string body;
  body.reserve(out_.size() - s.begin);
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Of several members with one name, the one written last wins.
    if (i + 1 < m.size() && m[i + 1].name == m[i].name) continue;
    if (!body.empty()) body.push_back(',');
    body.append(out_, m[i].begin, m[i].end - m[i].begin);
  }
  // Offsets held by outer scopes all lie before s.begin, so they stay valid even when dropped
  // duplicates shorten the text.
  out_.replace(s.begin, std::string::npos, body);
}

void Writer::null() {
  before_value();
  append_null(out_);
  after_value();
}
void Writer::boolean(bool v) {
  before_value();
  append_bool(out_, v);
  after_value();
}
void Writer::int64(std::int64_t v) {
  before_value();
  append_int64(out_, v);
  after_value();
}
void Writer::uint64(std::uint64_t v) {
  before_value();
  append_uint64(out_, v);
  after_value();
}
void Writer::number(double v) {
  before_value();
  append_double(out_, v);
  after_value();
}
void Writer::string(std::string_view v) {
  before_value();
  append_string(out_, v);
  after_value();
}
void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  after_value();
}

}  // namespace lumo::json

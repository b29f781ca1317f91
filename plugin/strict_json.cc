#include "plugin/strict_json.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace lumo::plugin {
namespace {

using simdjson::ondemand::json_type;

std::string type_name(Value& v) {
  json_type t;
  if (v.type().get(t)) return "malformed value";
  switch (t) {
    case json_type::array: return "a sequence";
    case json_type::object: return "a map";
    case json_type::number: return "a number";
    case json_type::string: return "a string";
    case json_type::boolean: return "a boolean";
    case json_type::null: return "null";
  }
  return "a value";
}

lumo::unexpected<std::string> invalid(std::string_view key, std::string_view what) {
  std::string m = "`";
  m += key;
  m += "`: ";
  m += what;
  return lumo::unexpected(std::move(m));
}

lumo::unexpected<std::string> wrong_type(Value& v, std::string_view key, std::string_view expected) {
  std::string what = "invalid type: " + type_name(v) + ", expected " + std::string(expected);
  return invalid(key, what);
}

lumo::unexpected<std::string> malformed(simdjson::error_code e) {
  return lumo::unexpected(std::string("malformed JSON: ") + simdjson::error_message(e));
}

// Iterates one object, refusing a member name seen before in the same object. Names are kept
// as views of the parser's string buffer, which holds every unescaped text of the document
// until it goes; an ordered set keeps the check O(n log n) whatever names a sender picks.
template <class F>
Status each_member(simdjson::ondemand::object obj, std::string_view where, F&& fn) {
  std::set<std::string_view> seen;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return malformed(e);
    if (!seen.insert(key).second) {
      return invalid(where.empty() ? key : where, "duplicate field `" + std::string(key) + "`");
    }
    Value v;
    if (auto e = field.value().get(v)) return malformed(e);
    if (auto st = fn(key, v); !st) return st;
  }
  return {};
}

// Integers here are written by editors as plain JSON integers; a fraction or an exponent is a
// different type, not a value to round.
bool integer_token(std::string_view tok, bool allow_sign) {
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\t' ||
                          tok.back() == '\r')) {
    tok.remove_suffix(1);
  }
  if (!tok.empty() && tok.front() == '-') {
    if (!allow_sign) return false;
    tok.remove_prefix(1);
  }
  if (tok.empty()) return false;
  if (tok.size() > 1 && tok.front() == '0') return false;  // JSON has no leading zeros
  return std::all_of(tok.begin(), tok.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view trimmed(std::string_view tok) {
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\t' ||
                          tok.back() == '\r')) {
    tok.remove_suffix(1);
  }
  return tok;
}

// The literal itself is only checked when read; a broken `nul` or `nulx` is malformed.
bool is_json_null(Value& v) {
  bool null = false;
  return !v.is_null().get(null) && null;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parser stops reading after the first complete value; anything after the top-level
// object's closing brace is found here instead.
bool only_space_after_object(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  for (++i; i < text.size(); ++i) {
    if (!is_space(text[i])) return false;
  }
  return true;
}

}  // namespace

namespace {

// Levels of objects and arrays, counting the top-level object; the same bound as for stored
// records. The on-demand reader does not refuse deeper documents by itself: a value nested a
// few thousand deep (a few kilobytes of brackets) would use up the thread's stack here, and
// past simdjson's own bound of DEFAULT_MAX_DEPTH its walk is undefined. A small bound keeps the
// walk's stack use small on every thread, whatever the build.
constexpr int kMaxNesting = 128;

Status skip_nested(Value value, int depth) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if ((t == json_type::object || t == json_type::array) && depth >= kMaxNesting) {
    return malformed(simdjson::DEPTH_ERROR);
  }
  switch (t) {
    case json_type::object: {
      simdjson::ondemand::object obj;
      if (auto e = value.get_object().get(obj)) return malformed(e);
      return each_member(obj, "",
                         [depth](std::string_view, Value v) { return skip_nested(v, depth + 1); });
    }
    case json_type::array: {
      simdjson::ondemand::array arr;
      if (auto e = value.get_array().get(arr)) return malformed(e);
      for (auto el : arr) {
        Value v;
        if (auto e = el.get(v)) return malformed(e);
        if (auto st = skip_nested(v, depth + 1); !st) return st;
      }
      return {};
    }
    case json_type::string: {
      std::string_view s;
      if (auto e = value.get_string().get(s)) return malformed(e);
      return {};
    }
    case json_type::number: {
      double d;
      if (auto e = value.get_double().get(d)) return malformed(e);
      return {};
    }
    case json_type::boolean: {
      bool b;
      if (auto e = value.get_bool().get(b)) return malformed(e);
      return {};
    }
    case json_type::null:
      if (!is_json_null(value)) return malformed(simdjson::INCORRECT_TYPE);
      return {};
  }
  return {};
}

}  // namespace

// A skipped value is a member of the top-level object, which is the first level.
Status skip_value(Value value) { return skip_nested(value, 1); }

Status read_object(std::string_view text, const MemberFn& member) {
  if (text.empty()) return {};
  // Bounded before anything is parsed: what an editor writes is a few kilobytes.
  if (text.size() > kMaxObjectBytes) return lumo::unexpected(std::string(kObjectTooLarge));
  simdjson::ondemand::parser parser;
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return malformed(e);
  json_type t;
  if (auto e = doc.type().get(t)) return malformed(e);
  if (t != json_type::object) {
    return lumo::unexpected(std::string("invalid type: expected a JSON object"));
  }
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj)) return malformed(e);
  if (auto st = each_member(obj, "", member); !st) return st;
  if (!only_space_after_object(text)) return malformed(simdjson::TRAILING_CONTENT);
  return {};
}

Status read_string(Value value, std::string_view key, std::string& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t != json_type::string) return wrong_type(value, key, "a string");
  std::string_view s;
  if (auto e = value.get_string().get(s)) return malformed(e);
  out.assign(s);
  return {};
}

Status read_bool(Value value, std::string_view key, bool& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t != json_type::boolean) return wrong_type(value, key, "a boolean");
  if (auto e = value.get_bool().get(out)) return malformed(e);
  return {};
}

Status read_string_map(Value value, std::string_view key, std::map<std::string, std::string>& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t != json_type::object) return wrong_type(value, key, "a map");
  simdjson::ondemand::object obj;
  if (auto e = value.get_object().get(obj)) return malformed(e);
  out.clear();
  return each_member(obj, key, [&](std::string_view name, Value v) -> Status {
    std::string s;
    if (auto st = read_string(v, key, s); !st) return st;
    out[std::string(name)] = std::move(s);
    return {};
  });
}

Status read_string_list(Value value, std::string_view key, std::vector<std::string>& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t != json_type::array) return wrong_type(value, key, "a sequence");
  simdjson::ondemand::array arr;
  if (auto e = value.get_array().get(arr)) return malformed(e);
  out.clear();
  for (auto el : arr) {
    Value v;
    if (auto e = el.get(v)) return malformed(e);
    std::string s;
    if (auto st = read_string(v, key, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

Status read_u64(Value value, std::string_view key, std::uint64_t& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t != json_type::number) return wrong_type(value, key, "a non-negative integer");
  std::string_view tok = trimmed(value.raw_json_token());
  if (!integer_token(tok, true)) {
    double d;
    if (auto e = value.get_double().get(d)) return malformed(e);
    return invalid(key, "invalid type: floating point, expected a non-negative integer");
  }
  if (tok.front() == '-') {
    std::int64_t n;
    if (auto e = value.get_int64().get(n)) return malformed(e);
    if (n < 0) return invalid(key, "invalid value: negative integer, expected a non-negative integer");
  }
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  if (ec != std::errc() || p != tok.data() + tok.size()) {
    return invalid(key, "invalid value: integer out of range for an unsigned 64-bit integer");
  }
  return {};
}

Status read_optional_i32(Value value, std::string_view key, std::optional<std::int32_t>& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t == json_type::null) {
    if (!is_json_null(value)) return malformed(simdjson::INCORRECT_TYPE);
    out.reset();
    return {};
  }
  if (t != json_type::number) return wrong_type(value, key, "an integer");
  std::string_view tok = trimmed(value.raw_json_token());
  if (!integer_token(tok, true)) {
    double d;
    if (auto e = value.get_double().get(d)) return malformed(e);
    return invalid(key, "invalid type: floating point, expected a 32-bit integer");
  }
  std::int32_t n = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), n);
  if (ec != std::errc() || p != tok.data() + tok.size()) {
    return invalid(key, "invalid value: integer out of range for a 32-bit integer");
  }
  out = n;
  return {};
}

Status read_optional_f64(Value value, std::string_view key, std::optional<double>& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t == json_type::null) {
    if (!is_json_null(value)) return malformed(simdjson::INCORRECT_TYPE);
    out.reset();
    return {};
  }
  if (t != json_type::number) return wrong_type(value, key, "a number");
  double d;
  if (value.get_double().get(d)) return invalid(key, "invalid value: number out of range");
  out = d;
  return {};
}

Status read_byte_list(Value value, std::string_view key, std::string& out) {
  json_type t;
  if (auto e = value.type().get(t)) return malformed(e);
  if (t != json_type::array) return wrong_type(value, key, "a sequence of bytes");
  simdjson::ondemand::array arr;
  if (auto e = value.get_array().get(arr)) return malformed(e);
  out.clear();
  for (auto el : arr) {
    Value v;
    if (auto e = el.get(v)) return malformed(e);
    std::uint64_t n = 0;
    if (auto st = read_u64(v, key, n); !st) return st;
    if (n > 255) return invalid(key, "invalid value: integer `" + std::to_string(n) + "`, expected u8");
    out.push_back(static_cast<char>(static_cast<unsigned char>(n)));
  }
  return {};
}

}  // namespace lumo::plugin

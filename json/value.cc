/*
 * Parses JSON into Value trees through simdjson's On-Demand API, and looks up, edits, compares and
 * writes those trees. read() dispatches on the type and recurses through read_array() and
 * read_object(), with the first error returned through every level as a message. Numbers that
 * simdjson will not hand over are reread from their text by number_token_value(). Object members
 * are kept in ascending order of name without repeats: Value::object() sets up that order, set()
 * preserves it, and find() and operator== rely on it.
 */
#include "json/value.h"
#include "json/ondemand.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "json/writer.h"

namespace lumo::json {
namespace {

using simdjson::ondemand::json_type;
using simdjson::ondemand::number_type;

std::string failure(const char* what, simdjson::error_code e) {
  std::string m = what;
  m += ": ";
  m += simdjson::error_message(e);
  return m;
}

// Sorts by name and then compacts in place. Members b:1, a:2, b:3 sort to a:2, b:1, b:3; b:1 is
// skipped because its successor has the same name, which leaves a:2, b:3.
void sort_members(Object& m) {
  std::stable_sort(m.begin(), m.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  // Keep the last of each run of equal names (stable sort kept them in written order).
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].name == m[i].name) continue;
    // out never passes i, so the members still to be compared are untouched. The test avoids
    // moving a member onto itself, which could empty it.
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}

// A number simdjson will not hand over as int64/uint64/double (an integer beyond 64 bits):
// read the token ourselves so that valid JSON is never refused for its size alone.
// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool valid_number_syntax(std::string_view t) {
  std::size_t i = 0;
  // Consumes a run of digits and tells whether there was at least one, which the grammar demands
  // in each place this is called.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero ends the integer part, so 01 stops after the 0 and fails the final length test.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The whole token must be used up: 1.5x stops at 3 of 4 characters and is refused.
  return i == t.size();
}

// value::raw_json_token() cannot fail, document::raw_json_token() can.
simdjson::simdjson_result<std::string_view> token_of(simdjson::ondemand::value& v) {
  return v.raw_json_token();
}
simdjson::simdjson_result<std::string_view> token_of(simdjson::ondemand::document& d) {
  return d.raw_json_token();
}

// V is an On-Demand value or a document, as in the templates below; token_of() evens out their
// different return types.
template <class V>
lumo::expected<Value, std::string> number_from_token(V& v) {
  std::string_view tok;
  if (auto e = token_of(v).get(tok)) return lumo::unexpected(failure("invalid number", e));
  auto d = number_token_value(tok);
  if (!d) return lumo::unexpected(std::move(d).error());
  return Value(*d);
}

template <class V>
lumo::expected<Value, std::string> number(V& v) {
  number_type t{};
  if (v.get_number_type().get(t) != simdjson::SUCCESS) return number_from_token(v);
  switch (t) {
    case number_type::signed_integer: {
      std::int64_t i = 0;
      if (v.get_int64().get(i) == simdjson::SUCCESS) return Value(i);
      break;
    }
    case number_type::unsigned_integer: {
      std::uint64_t u = 0;
      if (v.get_uint64().get(u) == simdjson::SUCCESS) return Value(u);
      break;
    }
    case number_type::floating_point_number: {
      double d = 0;
      if (v.get_double().get(d) == simdjson::SUCCESS) return Value(d);
      break;
    }
  }
  return number_from_token(v);
}

// Declared ahead because arrays and objects call read() for their contents, and read() calls them.
template <class V>
lumo::expected<Value, std::string> read(V& v, std::size_t depth, std::size_t max_depth);

template <class V>
lumo::expected<Value, std::string> read_array(V& v, std::size_t depth, std::size_t max_depth) {
  // depth counts the containers around this one and starts at 0, so a max_depth of 2 accepts [[1]]
  // and refuses [[[1]]]. Scalars are not limited, and a max_depth of 0 refuses every container.
  if (depth >= max_depth) return lumo::unexpected(std::string("JSON nesting is too deep"));
  simdjson::ondemand::array arr;
  if (auto e = v.get_array().get(arr)) return lumo::unexpected(failure("invalid JSON array", e));
  Array out;
  for (auto item : arr) {
    simdjson::ondemand::value elem;
    if (auto e = std::move(item).get(elem)) return lumo::unexpected(failure("invalid JSON array", e));
    auto r = read(elem, depth + 1, max_depth);
    if (!r) return r;
    out.push_back(std::move(*r));
  }
  return Value(std::move(out));
}

template <class V>
lumo::expected<Value, std::string> read_object(V& v, std::size_t depth, std::size_t max_depth) {
  if (depth >= max_depth) return lumo::unexpected(std::string("JSON nesting is too deep"));
  simdjson::ondemand::object obj;
  if (auto e = v.get_object().get(obj)) return lumo::unexpected(failure("invalid JSON object", e));
  Object out;
  for (auto item : obj) {
    simdjson::ondemand::field field;
    if (auto e = std::move(item).get(field)) return lumo::unexpected(failure("invalid JSON object", e));
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) {
      return lumo::unexpected(failure("invalid JSON object key", e));
    }
    // Member owns its name, while key is only a view of the parser's buffer, so the text is copied
    // before parsing goes on into the value.
    std::string name(key);
    simdjson::ondemand::value member = field.value();
    auto r = read(member, depth + 1, max_depth);
    if (!r) return r;
    out.push_back(Member{std::move(name), std::move(*r)});
  }
  // Members were gathered in document order, repeats included; object() sorts them and keeps the
  // last of each name.
  return Value::object(std::move(out));
}

template <class V>
lumo::expected<Value, std::string> read(V& v, std::size_t depth, std::size_t max_depth) {
  json_type t{};
  if (auto e = v.type().get(t)) return lumo::unexpected(failure("invalid JSON", e));
  switch (t) {
    case json_type::array:
      return read_array(v, depth, max_depth);
    case json_type::object:
      return read_object(v, depth, max_depth);
    case json_type::number:
      return number(v);
    case json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return lumo::unexpected(failure("invalid JSON string", e));
      return Value(s);
    }
    case json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return lumo::unexpected(failure("invalid JSON", e));
      return Value(b);
    }
    case json_type::null: {
      bool n = false;
      // The type is judged by the first character, so the literal still has to be confirmed. When
      // is_null() answers false without an error, INCORRECT_TYPE supplies the message.
      if (auto e = v.is_null().get(n); e || !n) {
        return lumo::unexpected(failure("invalid JSON", e ? e : simdjson::INCORRECT_TYPE));
      }
      return Value();
    }
  }
  return lumo::unexpected(std::string("invalid JSON"));
}


}  // namespace

lumo::expected<double, std::string> number_token_value(std::string_view token) {
  // A raw token runs up to the next token and so can carry the whitespace between them; the four
  // characters tested are the ones JSON allows there.
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' ||
                            token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  // Checked before converting because std::from_chars accepts forms that JSON does not, such as
  // 01, inf and nan.
  if (!valid_number_syntax(token)) return lumo::unexpected(std::string("invalid number"));
  double d = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), d);
  // Tested before the general failure so that a number like 1e400 is reported as out of range, not
  // as malformed.
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && !std::isfinite(d))) {
    return lumo::unexpected(std::string("number out of range"));
  }
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
    return lumo::unexpected(std::string("invalid number"));
  }
  return d;
}

Value Value::object(Object members) {
  // Looks for a neighbouring pair that is not strictly ascending. Equal names count as such a
  // pair, so a, a goes to sort_members() just as b, a does, while members already in order cost
  // one pass and no sort.
  const bool ascending =
      std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
        return !(a.name < b.name);
      }) == members.end();
  if (!ascending) sort_members(members);
  Value v;
  v.v_ = std::move(members);
  return v;
}

// Integers beyond 2^53 may round: 9007199254740993 gives 9007199254740992. Anything that is not a
// number gives 0, which a caller cannot tell from a real zero.
double Value::to_double() const {
  switch (kind()) {
    case Kind::int64:
      return static_cast<double>(as_int64());
    case Kind::uint64:
      return static_cast<double>(as_uint64());
    case Kind::number:
      return as_double();
    default:
      return 0;
  }
}

// A binary search, correct only while the members are sorted by name. Null means either no such
// member or not an object. The pointer refers into the object's own list, so a later set() on that
// object can leave it dangling.
const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const Object& m = as_object();
  auto it = std::lower_bound(m.begin(), m.end(), name,
                             [](const Member& a, std::string_view n) { return a.name < n; });
  return it != m.end() && it->name == name ? &it->value : nullptr;
}

void Value::set(std::string_view name, Value v) {
  // Any other kind is replaced by an empty object, and what it held is lost.
  if (!is_object()) v_ = Object{};
  Object& m = std::get<Object>(v_);
  auto it = std::lower_bound(m.begin(), m.end(), name,
                             [](const Member& a, std::string_view n) { return a.name < n; });
  if (it != m.end() && it->name == name) {
    it->value = std::move(v);
  } else {
    // lower_bound() gave the first name not less than the new one, so inserting there keeps the
    // order: b goes before c in a, c.
    m.insert(it, Member{std::string(name), std::move(v)});
  }
}

bool operator==(const Value& a, const Value& b) {
  const Kind ka = a.kind(), kb = b.kind();
  if (ka == Kind::int64 && kb == Kind::uint64) {
    // The sign test must come first: cast to unsigned, -1 would equal 18446744073709551615.
    return a.as_int64() >= 0 && static_cast<std::uint64_t>(a.as_int64()) == b.as_uint64();
  }
  // Swapping the operands leads to the case above, so this recurses only once.
  if (ka == Kind::uint64 && kb == Kind::int64) return b == a;
  // Integers and doubles are different kinds here, so 1 and 1.0 are unequal.
  if (ka != kb) return false;
  switch (ka) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.as_bool() == b.as_bool();
    case Kind::int64:
      return a.as_int64() == b.as_int64();
    case Kind::uint64:
      return a.as_uint64() == b.as_uint64();
    case Kind::number:
      // Floating-point comparison: 0.0 equals -0.0, and a NaN is unequal even to itself.
      return a.as_double() == b.as_double();
    case Kind::string:
      return a.as_string() == b.as_string();
    case Kind::array:
      return a.as_array() == b.as_array();
    case Kind::object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Comparing position by position is enough because both lists are sorted by name without
      // repeats; the order in which members were written plays no part.
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].name != y[i].name || !(x[i].value == y[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

// Appends without clearing out, recursing once per nesting level. Members are written in their
// stored order, with no sorting here.
void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      append_null(out);
      return;
    case Kind::boolean:
      append_bool(out, v.as_bool());
      return;
    case Kind::int64:
      append_int64(out, v.as_int64());
      return;
    case Kind::uint64:
      append_uint64(out, v.as_uint64());
      return;
    case Kind::number:
      append_double(out, v.as_double());
      return;
    case Kind::string:
      append_string(out, v.as_string());
      return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_json(out, e);
      }
      out.push_back(']');
      return;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, m.name);
        out.push_back(':');
        append_json(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_json(const Value& v) {
  std::string out;
  append_json(out, v);
  return out;
}

lumo::expected<Value, std::string> parse_value(simdjson::ondemand::value v,
                                               std::size_t max_depth) {
  return read(v, 0, max_depth);
}

lumo::expected<Value, std::string> parse_document(simdjson::ondemand::parser& parser,
                                                  std::string_view text, std::size_t max_depth) {
  // simdjson may read somewhat past the end of its input, so the text is copied into a padded
  // buffer. That buffer must live until the trailing-content test below, since doc and its tokens
  // point into it.
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return lumo::unexpected(failure("invalid JSON", e));
  auto r = read(doc, 0, max_depth);
  if (!r) return r;
  // A scalar root's raw token runs to the next token or the end; after a container the
  // location is out of bounds only when nothing follows it.
  bool trailing = false;
  // After [1] 2 the location is the 2, so the call succeeds and the text is refused. For 1 2 the
  // root token covers two of the three bytes and ends short of the text's end.
  if (r->is_array() || r->is_object()) {
    const char* at = nullptr;
    trailing = doc.current_location().get(at) == simdjson::SUCCESS;
  } else {
    std::string_view tok;
    trailing = doc.raw_json_token().get(tok) != simdjson::SUCCESS ||
               tok.data() + tok.size() != padded.data() + padded.size();
  }
  if (trailing) return lumo::unexpected(std::string("invalid JSON: content after the value"));
  return r;
}

lumo::expected<Value, std::string> parse_document(std::string_view text, std::size_t max_depth) {
  // A new parser allocates its working memory on every call; a caller with many texts can pass one
  // parser to the overload above and reuse it.
  simdjson::ondemand::parser parser;
  return parse_document(parser, text, max_depth);
}

}  // namespace lumo::json

// A small JSON value for the emulator: index fields, predicate operands, aggregation results.
//
// The store keeps records as the bytes it was given and only parses them to build its index, so
// this type needs exact integers (int64 and uint64 kept apart from doubles), ordered comparison
// of scalars across number kinds, and the compact canonical text the wire expects in every
// `_json` field.
//
//   auto v = lumo::emulator::parse_json("{\"b\":1,\"a\":[true,2.5]}");
//   std::string text = lumo::emulator::canonical_json(*v);   // {"a":[true,2.5],"b":1}
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace lumo::emulator {

class Json;
using JsonArray = std::vector<Json>;
// Members kept in byte order of their names; a repeated name keeps the last value.
using JsonObject = std::map<std::string, Json, std::less<>>;

class Json {
 public:
  enum class Kind { null, boolean, int64, uint64, number, string, array, object };

  Json() = default;
  static Json null() { return Json(); }
  static Json boolean(bool b) { Json j; j.v_ = b; return j; }
  // Non-negative values that fit int64 are kept as int64 so that equal numbers compare equal.
  static Json integer(std::int64_t i) { Json j; j.v_ = i; return j; }
  static Json unsigned_integer(std::uint64_t u);
  static Json number(double d) { Json j; j.v_ = d; return j; }
  static Json string(std::string s) { Json j; j.v_ = std::move(s); return j; }
  static Json array(JsonArray a) { Json j; j.v_ = std::make_shared<JsonArray>(std::move(a)); return j; }
  static Json object(JsonObject o) { Json j; j.v_ = std::make_shared<JsonObject>(std::move(o)); return j; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_number() const { return kind() == Kind::int64 || kind() == Kind::uint64 || kind() == Kind::number; }
  bool is_integer() const { return kind() == Kind::int64 || kind() == Kind::uint64; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_scalar() const { return kind() != Kind::array && kind() != Kind::object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double_exact() const { return std::get<double>(v_); }
  // Any number as a double (integers by ordinary conversion).
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return *std::get<std::shared_ptr<JsonArray>>(v_); }
  const JsonObject& as_object() const { return *std::get<std::shared_ptr<JsonObject>>(v_); }

  // Member of an object, or nullptr when this is not an object or has no such member.
  const Json* find(std::string_view name) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
               std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>>
      v_;
};

// Parses one JSON text (white space around it allowed, nothing else after it). Integers keep
// their exact value when they fit int64 or uint64 and become doubles otherwise; a number that
// overflows a double is an error. Duplicate members keep the last value.
lumo::expected<Json, std::string> parse_json(std::string_view text);

// Compact JSON with members in byte order, strings escaped minimally, integers exact and
// doubles in the canonical shortest form (2.0, 1e-6, 1e+16).
std::string canonical_json(const Json& value);
void append_canonical_json(std::string& out, const Json& value);
std::string canonical_double(double d);
void append_json_string(std::string& out, std::string_view s);

// Total order over scalars used for sorting and bucket keys: null < bool < number < string,
// numbers compared by value across int64, uint64 and double; arrays and objects after strings,
// ordered by their canonical text.
std::weak_ordering compare_json(const Json& a, const Json& b);
// Equality as the store's equals operator sees it: same kind family and same value, so 1 and
// 1.0 are equal, 1 and "1" are not.
bool json_equal(const Json& a, const Json& b);

}  // namespace lumo::emulator

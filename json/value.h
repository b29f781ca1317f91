// json/: JSON for every room above base/. Outside JSON is read with simdjson's On-Demand API,
// into a Value (value.h, ondemand.h) or into simdjson's tape layout (tape_writer.h, tape_view.h),
// and written as canonical text (writer.h, escape.h, text_buffer.h). It uses base/ and simdjson
// only, and knows nothing of what the JSON means: no store record, query target or frame is
// named here.
//
// A free-form JSON value, for JSON that must stay parsed (record attributes, resources, bodies,
// field configs, custom frame metadata).
//
// Numbers keep what the text said as exactly as the types allow: an integer that fits int64 is
// an int64, a larger positive one that fits uint64 is a uint64, and any other number (a
// fraction, an exponent, an integer beyond 64 bits) is a double. Only a number that overflows
// a double (1e400) is refused. Object members are kept in ascending byte order of their names,
// and a repeated name keeps its last value, so to_json() gives the canonical text.
//
//   auto v = lumo::json::parse_document(R"({"b":[1,2.5],"a":"x"})");
//   if (!v) return v.error();
//   std::string text = lumo::json::to_json(*v);   // {"a":"x","b":[1,2.5]}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"

namespace lumo::json {

class Value;
struct Member;
using Array = std::vector<Value>;
/// Members in ascending byte order of `name`, names unique.
using Object = std::vector<Member>;

enum class Kind { null, boolean, int64, uint64, number, string, array, object };

class Value {
 public:
  // Defined below, once Member is complete (the variant's destructor needs it).
  Value();  // null
  Value(std::nullptr_t);
  Value(bool v);
  /// Signed integers become int64, unsigned ones uint64.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v);
  Value(double v);
  Value(std::string v);
  Value(std::string_view v);
  Value(const char* v);
  Value(Array v);
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  /// \brief Takes members in any order; sorts them and keeps the last of a repeated name.
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int64() const { return kind() == Kind::int64; }
  bool is_uint64() const { return kind() == Kind::uint64; }
  bool is_double() const { return kind() == Kind::number; }
  bool is_number() const { return is_int64() || is_uint64() || is_double(); }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors: the caller checks the kind first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint64() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  /// \brief Any number as a double (integers rounded to the nearest double).
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }

  /// \brief The member called `name` of an object, or nullptr (also when not an object).
  const Value* find(std::string_view name) const;
  /// \brief Sets a member of an object (a null value becomes an empty object first).
  void set(std::string_view name, Value v);

  /// Structural equality; int64 and uint64 holding the same integer are equal, doubles compare
  /// only with doubles (so -0.0 differs from 0.0 in sign only through std::signbit, not here).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string name;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool v) : v_(v) {}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
inline Value::Value(T v) {
  if constexpr (std::is_signed_v<T>) {
    v_ = static_cast<std::int64_t>(v);
  } else {
    v_ = static_cast<std::uint64_t>(v);
  }
}
inline Value::Value(double v) : v_(v) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(Array v) : v_(std::move(v)) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

/// \brief Canonical compact JSON text of `v`.
std::string to_json(const Value& v);
/// \brief Appends the canonical compact JSON text of `v`.
void append_json(std::string& out, const Value& v);

constexpr std::size_t kDefaultMaxDepth = 64;

/// \brief The nearest double of a JSON number token that simdjson will not hand over (an
/// integer beyond 64 bits), white space after it allowed: "invalid number" when the token is
/// no JSON number, "number out of range" beyond the double range.
lumo::expected<double, std::string> number_token_value(std::string_view token);

/// \brief Parses a whole JSON text (exactly one value, nothing after it but white space).
///
/// Makes its own padded copy; invalid UTF-8, lone surrogates and depth beyond `max_depth` are
/// refused.
lumo::expected<Value, std::string> parse_document(std::string_view text,
                                                  std::size_t max_depth = kDefaultMaxDepth);

}  // namespace lumo::json

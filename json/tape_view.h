// JsonRef: read-only views of JSON kept in simdjson's tape layout, and the canonical text of
// such a value.
//
// Decoded telemetry records keep their JSON members parsed in this layout (one 64-bit word per
// value, a type byte on top; a container's word points past its end; numbers take a second
// word; strings point at a 32-bit length and their bytes in a string buffer), so that the frame
// builders walk them without parsing again. A view is three words and copies freely; it stays
// valid while the tape and strings it points into live.
//
//   JsonRef attributes = log.attributes;                 // from a decoded record
//   JsonRef code = attributes.find("http.status_code");  // the last member of that name
//   attributes.for_each_member([](std::string_view name, JsonRef value) { ... });
//   std::string text;
//   lumo::json::append_json(text, attributes);            // {"a":1,"b":"x"}: members sorted
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_buffer.h"
#include "json/value.h"

namespace lumo::json {

struct JsonEntry;

namespace detail {
// Equality of member names, short ones compared without calling memcmp.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n <= 16 && n >= 8) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return a0 == b0 && a1 == b1;
  }
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}
}  // namespace detail

/// \brief A read-only view of one JSON value of a decoded record; a default JsonRef is an
/// absent value (which reads as null). Views stay valid while the tape they point into lives:
/// the decoder's, for a record read in passing, or the record's own storage. Numbers keep what
/// the text said as exactly as json::Value does. Object members stay in document order;
/// readers resolve a repeated name to its last value and write members in ascending byte order
/// of their names.
///
/// A record's JSON is kept in simdjson's tape layout (one 64-bit word per value, a type byte
/// on top; a container's word points past its end; numbers take a second word; strings point
/// at a 32-bit length and their bytes in the record's string buffer), which the decoder reads
/// straight out of the parser.
class JsonRef {
 public:
  enum class Kind : std::uint8_t { null, boolean, int64, uint64, number, string, array, object };
  JsonRef() = default;
  JsonRef(const std::uint64_t* tape, const char* strings, std::uint32_t index)
      : tape_(tape), strings_(strings), index_(index) {}

  bool present() const { return tape_ != nullptr; }
  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int64() const { return type() == 'l'; }
  bool is_uint64() const { return type() == 'u'; }
  bool is_double() const { return type() == 'd'; }
  bool is_string() const { return type() == '"'; }
  bool is_array() const { return type() == '['; }
  bool is_object() const { return type() == '{'; }

  // Accessors: the caller checks the kind first.
  bool as_bool() const { return type() == 't'; }
  std::int64_t as_int64() const { return static_cast<std::int64_t>(tape_[index_ + 1]); }
  std::uint64_t as_uint64() const { return tape_[index_ + 1]; }
  double as_double() const;
  [[gnu::always_inline]] std::string_view as_string() const {
    const char* at = strings_ + payload();
    std::uint32_t n;
    std::memcpy(&n, at, sizeof n);
    return std::string_view(at + sizeof n, n);
  }
  /// \brief Elements of an array or members of an object as written (repeats included).
  std::size_t size() const;
  /// \brief True for an array or object with nothing in it (and for any other kind).
  bool empty() const {
    const char t = type();
    if (t != '{' && t != '[') return true;
    return static_cast<char>(tape_[index_ + 1] >> 56) == (t == '{' ? '}' : ']');
  }

  /// \brief The last member called `name` of an object; absent when there is none or this is
  /// not an object.
  JsonRef find(std::string_view name) const;

  /// \brief find() of several names in one pass over the members.
  template <std::size_t N>
  std::array<JsonRef, N> find_all(const std::array<std::string_view, N>& names) const {
    std::array<JsonRef, N> found{};
    for_each_member([&](std::string_view key, JsonRef value) {
      for (std::size_t i = 0; i < N; ++i) {
        if (detail::same_name(key, names[i])) found[i] = value;
      }
    });
    return found;
  }

  /// \brief Calls f(JsonRef) for each element of an array, in order.
  template <class F>
  void for_each_element(F&& f) const {
    if (!is_array()) return;
    for (std::uint32_t i = index_ + 1; (tape_[i] >> 56) != ']'; i = after(i)) {
      f(JsonRef(tape_, strings_, i));
    }
  }
  /// \brief Calls f(name, JsonRef) for each member of an object in document order, repeats
  /// included.
  template <class F>
  void for_each_member(F&& f) const {
    if (!is_object()) return;
    for (std::uint32_t i = index_ + 1; (tape_[i] >> 56) != '}'; i = after(i + 1)) {
      f(JsonRef(tape_, strings_, i).as_string(), JsonRef(tape_, strings_, i + 1));
    }
  }
  /// \brief The members of an object in ascending byte order of their names, a repeated name
  /// resolved to its last value (the order JSON is written in). Empty for other kinds.
  using Entry = JsonEntry;
  void sorted_members(std::vector<Entry>& out) const;

  /// \brief A json::Value copy (members sorted, last repeat wins); absent reads as null.
  Value to_value() const;

  /// \brief The value's position in its record's tape.
  std::uint32_t tape_index() const { return index_; }

  /// \brief True when `other` holds the very same JSON: the same kinds in the same places,
  /// members in the same order under the same names, the same texts and the same number bits.
  /// Whatever is written from one value is then byte for byte what is written from the other,
  /// so text written for one may stand for the other. Absent equals only absent.
  bool same_as(JsonRef other) const;

  // The tape's words: the type byte on top of a 56-bit payload; a container's opening word
  // holds the index after its end in bits 0-31 and its count of values (saturated) in 32-55.
  static constexpr std::uint64_t kPayloadMask = 0x00FF'FFFF'FFFF'FFFFULL;
  static constexpr std::uint64_t kCountMask = 0xFF'FFFF;
  static constexpr std::uint64_t word(char type, std::uint64_t payload) {
    return (static_cast<std::uint64_t>(static_cast<unsigned char>(type)) << 56) | payload;
  }

 private:
  char type() const { return tape_ ? static_cast<char>(tape_[index_] >> 56) : 'n'; }
  std::uint64_t payload() const { return tape_[index_] & kPayloadMask; }
  // The index of the value after the one at `i`.
  [[gnu::always_inline]] std::uint32_t after(std::uint32_t i) const {
    const std::uint64_t word = tape_[i];
    switch (static_cast<char>(word >> 56)) {
      case '{':
      case '[':
        return static_cast<std::uint32_t>(word);
      case 'l':
      case 'u':
      case 'd':
        return i + 2;
      default:
        return i + 1;
    }
  }
  const std::uint64_t* tape_ = nullptr;
  const char* strings_ = nullptr;
  std::uint32_t index_ = 0;
};

/// \brief One member of an object.
struct JsonEntry {
  std::string_view name;
  JsonRef value;
};


/// \brief Appends the canonical compact JSON of `v` (members sorted, last repeat wins).
void append_json(std::string& out, JsonRef v);
void append_json(JsonText& out, JsonRef v);

/// \brief append_json for writers that nest JSON of their own around tape values (typed
/// values): `level` is the nesting level `v` sits at, so that both share the scratch lists of
/// member_scratch().
void append_json(JsonText& out, JsonRef v, std::size_t level);

/// \brief A list to sort the members of an object at nesting level `level` into, one per level
/// and thread, so that writing a tree allocates only while the lists first grow.
std::vector<JsonEntry>& member_scratch(std::size_t level);

}  // namespace lumo::json

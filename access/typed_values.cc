/*
 * Turns stored type/value pairs into plain JSON along two parallel paths that must keep the same
 * rules: one builds json::Value trees, the other writes text straight into a buffer. On the text
 * path a value is split once into its two parts, its type name is classified, and the writer
 * recurses into maps and arrays. Map members are collected in scratch lists picked by nesting
 * level, so every nested call has to pass a higher level than the list still in use above it. The
 * tag functions walk an attribute object and apply the same decoding to each member's value.
 */
#include "access/typed_values.h"

#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace lumo::access {

using json::JsonEntry;
using json::JsonRef;
using json::JsonText;
using json::detail::same_name;

namespace {

// The limit itself already counts as too large: 2^53 + 1 rounds to 2^53 as a double, so a reader
// seeing 9007199254740992 could not tell which of the two was stored.
constexpr std::int64_t kExactDoubleLimit = 9'007'199'254'740'992;  // 2^53

// Compares against both signs instead of taking the magnitude, since negating the smallest int64
// would overflow.
bool beyond_exact_double(std::int64_t i) { return i >= kExactDoubleLimit || i <= -kExactDoubleLimit; }

bool is_type(const json::Value* t, std::string_view name) {
  return t && t->is_string() && t->as_string() == name;
}
bool is_type(JsonRef t, std::string_view name) { return t.is_string() && t.as_string() == name; }

// An empty object counts as no typed value and decodes to null, whereas {"type":"map"} without a
// value has a member and decodes to {}.
bool has_members(JsonRef v) { return v.is_object() && !v.empty(); }

// Puts the first character in the lowest byte, the order in which a little-endian machine loads
// the four key bytes copied in typed_parts; the two must agree for the comparison to match. Going
// through unsigned char keeps a character above 127 from spreading its sign bit.
constexpr std::uint32_t word4(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// The `type` and `value` members of a typed value, found in one pass (the last of a repeat).
struct TypedParts {
  JsonRef type;
  JsonRef value;
};
TypedParts typed_parts(JsonRef v) {
  TypedParts p;
  v.for_each_member([&](std::string_view key, JsonRef m) {
    // Besides skipping other names early, this guarantees that the four-byte copy below stays
    // inside the key.
    if (key.size() < 4 || key.size() > 5) return;
    std::uint32_t head;
    std::memcpy(&head, key.data(), 4);
    if (key.size() == 4) {
      if (head == word4("type")) p.type = m;
    } else if (head == word4("valu") && key[4] == 'e') {
      p.value = m;
    }
  });
  return p;
}

// The kinds of typed value decoded other than by taking `value` as it is.
enum class TypeName { other, map, array, integer };
[[gnu::always_inline]] inline TypeName type_name(JsonRef t) {
  if (!t.is_string()) return TypeName::other;
  const std::string_view name = t.as_string();
  // The length leaves at most one candidate, so same_name runs once at most and on texts of equal
  // length.
  switch (name.size()) {
    case 3:
      return same_name(name, "map") ? TypeName::map : TypeName::other;
    case 5:
      return same_name(name, "array") ? TypeName::array : TypeName::other;
    case 7:
      return same_name(name, "integer") ? TypeName::integer : TypeName::other;
    default:
      return TypeName::other;
  }
}

// The decoded value's text when it is a JSON string: an "integer" beyond 2^53 as digits, or a
// string `value` of any type other than map and array.
bool typed_string(JsonRef v, std::string_view& text, std::array<char, 24>& digits) {
  if (!has_members(v)) return false;
  const auto [t, x] = typed_parts(v);
  const TypeName type = type_name(t);
  // The type decides before the value is looked at: {"type":"map","value":"a"} decodes to an
  // object, not to the string "a".
  if (type == TypeName::map || type == TypeName::array) return false;
  if (type == TypeName::integer && x.is_int64() && beyond_exact_double(x.as_int64())) {
    // The longest int64, -9223372036854775808, takes 20 characters, so the 24-byte buffer cannot
    // run out and the result needs no error check.
    auto r = std::to_chars(digits.data(), digits.data() + digits.size(), x.as_int64());
    text = std::string_view(digits.data(), static_cast<std::size_t>(r.ptr - digits.data()));
    return true;
  }
  if (x.is_string()) {
    text = x.as_string();
    return true;
  }
  return false;
}

// Declared ahead because the two writers call each other. `level` names the scratch list a map at
// this depth may fill.
void append_typed_at(JsonText& out, JsonRef v, std::size_t level);

// append_typed_at of a typed value with members whose `type` and `value` are `t` and `x`.
void append_typed_parts(JsonText& out, JsonRef t, JsonRef x, std::size_t level) {
  switch (type_name(t)) {
    case TypeName::map:
      out.put('{');
      if (x.is_object()) {
        // This list is still being read while the members' values are written, so they get level +
        // 1; reusing the same level would overwrite the entries in mid-loop.
        auto& entries = json::member_scratch(level);
        x.sorted_members(entries);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i) out.put(',');
          out.put_string(entries[i].name);
          out.put(':');
          append_typed_at(out, entries[i].value, level + 1);
        }
      }
      out.put('}');
      return;
    case TypeName::array: {
      out.put('[');
      bool first = true;
      x.for_each_element([&](JsonRef e) {
        if (!first) out.put(',');
        first = false;
        append_typed_at(out, e, level + 1);
      });
      out.put(']');
      return;
    }
    case TypeName::integer:
      // 9007199254740993 is written in quotes, while 500, or a value that is not an int64, leaves
      // the switch and is written as it stands.
      if (x.is_int64() && beyond_exact_double(x.as_int64())) {
        out.put('"');
        out.put_int64(x.as_int64());
        out.put('"');
        return;
      }
      break;
    case TypeName::other:
      break;
  }
  // The common plain kinds without the general writer's dispatch.
  if (x.is_string()) {
    out.put_string(x.as_string());
  } else if (x.is_int64()) {
    out.put_int64(x.as_int64());
  } else {
    // A value under any other type name is not decoded further, even if its members look like
    // typed values themselves.
    json::append_json(out, x, level);
  }
}

void append_typed_at(JsonText& out, JsonRef v, std::size_t level) {
  if (!has_members(v)) {
    out.put("null");
    return;
  }
  const auto [t, x] = typed_parts(v);
  append_typed_parts(out, t, x, level);
}

}  // namespace

// The type picks the shape of the result, so a "map" or "array" whose value is missing or of
// another kind gives an empty object or array, not null.
json::Value decode_typed_value(const json::Value& v) {
  if (!v.is_object() || v.as_object().empty()) return json::Value();
  const json::Value* t = v.find("type");
  const json::Value* x = v.find("value");
  if (is_type(t, "map")) {
    json::Object members;
    if (x && x->is_object()) {
      members.reserve(x->as_object().size());
      for (const json::Member& m : x->as_object()) {
        members.push_back(json::Member{m.name, decode_typed_value(m.value)});
      }
    }
    return json::Value::object(std::move(members));
  }
  if (is_type(t, "array")) {
    json::Array elements;
    if (x && x->is_array()) {
      elements.reserve(x->as_array().size());
      for (const json::Value& e : x->as_array()) elements.push_back(decode_typed_value(e));
    }
    return json::Value(std::move(elements));
  }
  if (is_type(t, "integer") && x && x->is_int64() && beyond_exact_double(x->as_int64())) {
    return json::Value(std::to_string(x->as_int64()));
  }
  return x ? *x : json::Value();
}

json::Value decode_typed_value(JsonRef v) {
  if (!has_members(v)) return json::Value();
  const JsonRef t = v.find("type");
  const JsonRef x = v.find("value");
  if (is_type(t, "map")) {
    json::Object members;
    // A list local to each call, because this recursion carries no level with which to pick a
    // shared scratch list.
    std::vector<JsonEntry> entries;
    x.sorted_members(entries);
    members.reserve(entries.size());
    for (const auto& e : entries) {
      members.push_back(json::Member{std::string(e.name), decode_typed_value(e.value)});
    }
    return json::Value::object(std::move(members));
  }
  if (is_type(t, "array")) {
    json::Array elements;
    elements.reserve(x.size());
    x.for_each_element([&](JsonRef e) { elements.push_back(decode_typed_value(e)); });
    return json::Value(std::move(elements));
  }
  if (is_type(t, "integer") && x.is_int64() && beyond_exact_double(x.as_int64())) {
    return json::Value(std::to_string(x.as_int64()));
  }
  return x.to_value();
}

// Starts at level 0, so it must not be called while a level 0 scratch list is in use;
// append_attribute_tags therefore enters the recursion at level 1 instead.
void append_decoded_typed_value(JsonText& out, JsonRef v) { append_typed_at(out, v, 0); }

void append_decoded_typed_value(std::string& out, JsonRef v) {
  JsonText text;
  append_typed_at(text, v, 0);
  out.append(text.view());
}

bool append_decoded_typed_text(std::string& out, JsonRef v) {
  std::string_view text;
  std::array<char, 24> digits{};
  // `text` may point into the local `digits`, so it has to be copied into `out` before returning.
  if (!typed_string(v, text, digits)) return false;
  out.append(text);
  return true;
}

void append_decoded_typed_label(JsonText& out, JsonRef v, JsonText& scratch) {
  if (!has_members(v)) {
    out.put("null");
    return;
  }
  const auto [t, x] = typed_parts(v);
  const TypeName type = type_name(t);
  if (type != TypeName::map && type != TypeName::array) {
    if (x.is_string()) {
      out.put_escaped(x.as_string());
      return;
    }
    // Numbers (an integer beyond 2^53 as its digits), booleans and null need no escaping.
    if (x.is_int64()) {
      // Even a large integer goes out bare here. The general writer would put it in quotes, and
      // escaping would then make those quotes part of the label.
      out.put_int64(x.as_int64());
      return;
    }
  }
  // Must be a different buffer from `out`, whose text would otherwise be wiped here. A map holding
  // a string "x" under "a" is built as {"a":"x"} and then appended as {\"a\":\"x\"}.
  scratch.clear();
  append_typed_parts(scratch, t, x, 0);
  out.put_escaped(scratch.view());
}

// The view may point into `digits`, so a second call with the same buffer can change the text an
// earlier call returned.
std::optional<std::string_view> decoded_typed_text(JsonRef v, std::array<char, 24>& digits) {
  std::string_view text;
  if (!typed_string(v, text, digits)) return std::nullopt;
  return text;
}

json::Value attribute_tags(const json::Value& attributes) {
  json::Array tags;
  if (!attributes.is_object()) return json::Value(std::move(tags));
  tags.reserve(attributes.as_object().size());
  for (const json::Member& m : attributes.as_object()) {
    // A member that is no typed value, such as a bare 5, still gets a tag, with both type and
    // value null.
    const json::Value* type = nullptr;
    if (m.value.is_object() && !m.value.as_object().empty()) type = m.value.find("type");
    json::Object tag;
    tag.reserve(3);
    tag.push_back(json::Member{"key", json::Value(m.name)});
    tag.push_back(json::Member{"type", type ? *type : json::Value()});
    tag.push_back(json::Member{"value", decode_typed_value(m.value)});
    tags.push_back(json::Value::object(std::move(tag)));
  }
  return json::Value(std::move(tags));
}

json::Value attribute_tags(JsonRef attributes) {
  json::Array tags;
  std::vector<JsonEntry> entries;
  attributes.sorted_members(entries);
  tags.reserve(entries.size());
  for (const auto& e : entries) {
    json::Object tag;
    tag.reserve(3);
    tag.push_back(json::Member{"key", json::Value(e.name)});
    tag.push_back(json::Member{"type", has_members(e.value) ? e.value.find("type").to_value()
                                                           : json::Value()});
    tag.push_back(json::Member{"value", decode_typed_value(e.value)});
    tags.push_back(json::Value::object(std::move(tag)));
  }
  return json::Value(std::move(tags));
}

bool append_attribute_tags(JsonText& out, JsonRef attributes, bool first,
                           std::string_view key_prefix) {
  // Handing `first` back unchanged lets a caller chain several attribute objects into one array:
  // if the first adds nothing, the next still starts without a comma.
  if (!attributes.is_object()) return first;
  // Level 0 of the scratch lists belongs to this loop; the values below it use level 1 on.
  auto& entries = json::member_scratch(0);
  attributes.sorted_members(entries);
  for (const auto& e : entries) {
    // The literal leaves the key's quote open so that prefix and name run together, "a." and "b"
    // giving "a.b"; each branch below begins by closing it.
    out.put(first ? std::string_view("{\"key\":\"") : std::string_view(",{\"key\":\""));
    first = false;
    out.put_escaped(key_prefix);
    out.put_escaped(e.name);
    if (has_members(e.value)) {
      const auto [t, x] = typed_parts(e.value);
      if (t.is_string()) {
        out.put("\",\"type\":\"");
        out.put_escaped(t.as_string());
        out.put("\",\"value\":");
      } else {
        out.put("\",\"type\":");
        // Level 1 here and below, because `entries` occupies level 0 until the loop ends.
        json::append_json(out, t, 1);
        out.put(",\"value\":");
      }
      append_typed_parts(out, t, x, 1);
    } else {
      out.put("\",\"type\":null,\"value\":null");
    }
    out.put('}');
  }
  return first;
}

bool append_attribute_tags(std::string& out, JsonRef attributes, bool first,
                           std::string_view key_prefix) {
  JsonText text;
  // `first` describes what `out` already holds, not the empty local buffer, so a needed leading
  // comma is still written.
  first = append_attribute_tags(text, attributes, first, key_prefix);
  out.append(text.view());
  return first;
}

}  // namespace lumo::access

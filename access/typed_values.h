// Typed values and attribute tags: how collectors store attribute values, and the plain
// values and tag lists the frames show.
//
// An attribute value is stored typed, {"type": kind name, "value": any}: maps and arrays hold
// typed values in turn, and an "integer" may exceed what a double holds exactly. Decoding gives
// the plain JSON value (an integer of magnitude 2^53 or more as its decimal text, so that
// JavaScript shows it exactly); tags list an attribute object as {key, type, value} objects.
// Each function has a json::Value form (tests, tools) and a json::JsonRef form over decoded
// records that writes the JSON text straight into a buffer without building values.
//
//   auto v = lumo::access::decode_typed_value(log.attributes.find("http.status_code"));  // 500
//   lumo::json::JsonText text;
//   lumo::access::append_attribute_tags(text, span.attributes, /*first=*/true);
//   // {"key":"http.method","type":"string","value":"GET"},{"key":...}
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/tape_view.h"
#include "json/text_buffer.h"
#include "json/value.h"

namespace lumo::access {

/// \brief A typed value as collectors store attributes: {"type": kind name, "value": any}.
using TypedValue = json::Value;

/// \brief The plain value of a typed value: maps and arrays decoded member by member, an
/// "integer" of magnitude 2^53 or more (within int64) as its decimal text, anything else its
/// `value` unchanged; null for a non-object or an object without members. Never fails.
json::Value decode_typed_value(const json::Value& v);
json::Value decode_typed_value(json::JsonRef v);
/// \brief Appends the canonical JSON of decode_typed_value(v) without building it.
void append_decoded_typed_value(std::string& out, json::JsonRef v);
void append_decoded_typed_value(json::JsonText& out, json::JsonRef v);
/// \brief When decode_typed_value(v) is a JSON string, appends its text (unquoted) and
/// returns true; otherwise appends nothing and returns false.
bool append_decoded_typed_text(std::string& out, json::JsonRef v);
/// \brief Appends decode_typed_value(v) as the content of a JSON string: a string's text,
/// anything else its canonical JSON, escaped. `scratch` is room to build the latter in.
void append_decoded_typed_label(json::JsonText& out, json::JsonRef v, json::JsonText& scratch);
/// \brief The text of decode_typed_value(v) when that is a JSON string (digits of a large
/// integer are written into `digits`), or nothing.
std::optional<std::string_view> decoded_typed_text(json::JsonRef v, std::array<char, 24>& digits);

/// \brief One tag object {key, type, value} per member of an attribute object, in ascending
/// byte order of the names; empty for anything but an object. Never fails.
json::Value attribute_tags(const json::Value& attributes);
json::Value attribute_tags(json::JsonRef attributes);
/// \brief Appends the tag objects of `attributes` as array elements (comma-separated, a comma
/// first unless `first`), each key prefixed with `key_prefix`. Returns the new `first`.
bool append_attribute_tags(std::string& out, json::JsonRef attributes, bool first,
                           std::string_view key_prefix = {});
bool append_attribute_tags(json::JsonText& out, json::JsonRef attributes, bool first,
                           std::string_view key_prefix = {});

}  // namespace lumo::access

/*
 * Walks one On-Demand value depth first and appends it to a TapeWriter in the layout JsonRef
 * reads. value() dispatches on the JSON type; array() and object() call back into it one level
 * deeper, between an open() and a close() on the writer. Values are taken strictly in document
 * order, since On-Demand parsing moves forward through the text. The first error travels up
 * through every level as a message, and the words pushed before it stay on the tape, so the tape
 * holds a whole value only after success.
 */
#include "json/tape_writer.h"

#include <cstring>
#include <utility>

namespace lumo::json {
namespace {

using simdjson::ondemand::json_type;

}  // namespace

std::string reader_error(std::string_view what, simdjson::error_code e) {
  std::string m(what);
  m += ": ";
  m += simdjson::error_message(e);
  return m;
}

lumo::expected<void, std::string> OnDemandReader::value(simdjson::ondemand::value v, std::size_t level) {
  json_type t{};
  if (auto e = v.type().get(t)) return lumo::unexpected(reader_error("invalid JSON", e));
  switch (t) {
    case json_type::array:
      return array(v, level);
    case json_type::object:
      return object(v, level);
    case json_type::number:
      return number(v);
    case json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) {
        return lumo::unexpected(reader_error("invalid JSON string", e));
      }
      // The text arrives unescaped, as a view of the parser's buffer; push_string() copies it, so
      // the tape does not depend on the parser's memory.
      out_.push_string(s);
      return {};
    }
    case json_type::boolean: {
      bool b = false;
      if (auto e = v.get_bool().get(b)) return lumo::unexpected(reader_error("invalid JSON", e));
      out_.push(b ? 't' : 'f');
      return {};
    }
    case json_type::null: {
      bool is_null = false;
      // type() judges by the first character, so a misspelt literal can still arrive here; an
      // error and a plain false are both refused.
      if (auto e = v.is_null().get(is_null); e || !is_null) {
        return lumo::unexpected(
            reader_error("invalid JSON", e ? e : simdjson::INCORRECT_TYPE));
      }
      out_.push('n');
      return {};
    }
  }
  return lumo::unexpected(std::string("invalid JSON"));
}

lumo::expected<void, std::string> OnDemandReader::check_level(std::size_t level) const {
  // The document is level 1, so a limit of 128 accepts 128 nested containers and refuses the next.
  // Scalars are not checked.
  if (level > max_depth_) {
    return lumo::unexpected("JSON nesting exceeds " + std::to_string(max_depth_) + " levels");
  }
  return {};
}

lumo::expected<void, std::string> OnDemandReader::array(simdjson::ondemand::value& v, std::size_t level) {
  if (auto r = check_level(level); !r) return r;
  simdjson::ondemand::array arr;
  if (auto e = v.get_array().get(arr)) return lumo::unexpected(reader_error("invalid JSON array", e));
  // The end is unknown until the elements are written, so close() patches this word. For [7]
  // opened at index 1, the number takes words 2 and 3, the closing word is 4, and the opening word
  // gets end 5 and count 1.
  const std::size_t at = out_.open('[');
  std::uint64_t count = 0;
  for (auto item : arr) {
    simdjson::ondemand::value elem;
    if (auto e = std::move(item).get(elem)) {
      return lumo::unexpected(reader_error("invalid JSON array", e));
    }
    if (auto r = value(elem, level + 1); !r) return r;
    ++count;
  }
  out_.close(at, ']', count);
  return {};
}

lumo::expected<void, std::string> OnDemandReader::object(simdjson::ondemand::value& v, std::size_t level) {
  if (auto r = check_level(level); !r) return r;
  simdjson::ondemand::object obj;
  if (auto e = v.get_object().get(obj)) {
    return lumo::unexpected(reader_error("invalid JSON object", e));
  }
  const std::size_t at = out_.open('{');
  std::uint64_t count = 0;
  for (auto item : obj) {
    simdjson::ondemand::field field;
    if (auto e = std::move(item).get(field)) {
      return lumo::unexpected(reader_error("invalid JSON object", e));
    }
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) {
      return lumo::unexpected(reader_error("invalid JSON object key", e));
    }
    // The name's word must sit directly before its value: for_each_member() reads them as a pair.
    // Repeated names are written and counted as they come.
    out_.push_string(key);
    if (auto r = value(field.value(), level + 1); !r) return r;
    ++count;
  }
  out_.close(at, '}', count);
  return {};
}

lumo::expected<void, std::string> OnDemandReader::number(simdjson::ondemand::value& v) {
  simdjson::ondemand::number n;
  // Failure here is not yet a refusal: the token's text gets a second reading below.
  // 18446744073709551616, one past the uint64 range, ends up as a 'd' word.
  if (v.get_number().get(n) == simdjson::SUCCESS) {
    switch (n.get_number_type()) {
      case simdjson::ondemand::number_type::signed_integer:
        // The cast keeps the bit pattern, so -1 is stored as all ones and as_int64() casts it
        // back.
        out_.push_number('l', static_cast<std::uint64_t>(n.get_int64()));
        return {};
      case simdjson::ondemand::number_type::unsigned_integer:
        out_.push_number('u', n.get_uint64());
        return {};
      case simdjson::ondemand::number_type::floating_point_number:
        return push_double(n.get_double());
    }
  }
  // An integer beyond 64 bits is valid JSON: keep it as the nearest double.
  auto d = number_token_value(v.raw_json_token());
  if (!d) return lumo::unexpected(std::move(d).error());
  return push_double(*d);
}

lumo::expected<void, std::string> OnDemandReader::push_double(double d) {
  std::uint64_t bits;
  // Copies the bits rather than converting the value, the inverse of JsonRef::as_double().
  std::memcpy(&bits, &d, sizeof bits);
  out_.push_number('d', bits);
  return {};
}

}  // namespace lumo::json

// Writing JSON into simdjson's tape layout (the layout JsonRef reads) one value at a time, from
// simdjson's On-Demand API.
//
// simdjson's DOM parser builds this layout itself, but refuses integers beyond 64 bits, which
// are valid JSON; the On-Demand API hands them over as doubles. So a document the DOM parser
// refuses for a number is read again here, value by value, into the same layout: the reader of
// last resort. Integers beyond 64 bits become the nearest double; only a number beyond the
// double range is refused.
//
//   TapeWriter tape;
//   tape.reset(bytes.size());
//   tape.push('r');                                  // the root word
//   OnDemandReader reader(tape, /*max_depth=*/128);
//   if (auto r = reader.value(doc_value, 1); !r) return r.error();  // "invalid number", ...
//   tape.push('r', 0);
//   JsonRef root(tape.tape(), tape.strings(), 1);
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "json/tape_view.h"

namespace lumo::json {

/// \brief `what`, a colon and simdjson's message for `e`.
std::string reader_error(std::string_view what, simdjson::error_code e);

/// \brief A tape and string buffer in the parser's layout (see JsonRef), written value by value.
/// Strings never outgrow the bytes they were read from, so reset() sizes that buffer once.
class TapeWriter {
 public:
  void reset(std::size_t bytes) {
    tape_.clear();
    strings_.clear();
    strings_.reserve(bytes + 4 * 64);
  }
  std::size_t size() const { return tape_.size(); }
  const std::uint64_t* tape() const { return tape_.data(); }
  std::size_t strings_size() const { return strings_.size(); }
  const char* strings() const { return strings_.data(); }

  void push(char type, std::uint64_t payload = 0) { tape_.push_back(JsonRef::word(type, payload)); }
  void push_number(char type, std::uint64_t bits) {
    push(type);
    tape_.push_back(bits);
  }
  void push_string(std::string_view s) {
    push('"', strings_.size());
    const auto n = static_cast<std::uint32_t>(s.size());
    strings_.append(reinterpret_cast<const char*>(&n), sizeof n);
    strings_.append(s);
    strings_.push_back('\0');
  }
  // Opens a container; close() with the returned index ends it.
  std::size_t open(char type) {
    tape_.push_back(JsonRef::word(type, 0));
    return tape_.size() - 1;
  }
  void close(std::size_t at, char type, std::uint64_t count) {
    const std::uint64_t after = tape_.size() + 1;
    tape_.push_back(JsonRef::word(type, at));
    tape_[at] = JsonRef::word(static_cast<char>(tape_[at] >> 56),
                     after | (std::min(count, JsonRef::kCountMask) << 32));
  }

 private:
  std::vector<std::uint64_t> tape_;
  std::string strings_;
};

/// \brief Appends one value read on demand and everything inside it to a TapeWriter. `level`
/// is the nesting level the value sits at (the document is level 1); containers deeper than
/// `max_depth` are refused.
class OnDemandReader {
 public:
  OnDemandReader(TapeWriter& out, std::size_t max_depth) : out_(out), max_depth_(max_depth) {}

  lumo::expected<void, std::string> value(simdjson::ondemand::value v, std::size_t level);

 private:
  lumo::expected<void, std::string> check_level(std::size_t level) const;
  lumo::expected<void, std::string> array(simdjson::ondemand::value& v, std::size_t level);
  lumo::expected<void, std::string> object(simdjson::ondemand::value& v, std::size_t level);
  lumo::expected<void, std::string> number(simdjson::ondemand::value& v);
  lumo::expected<void, std::string> push_double(double d);

  TapeWriter& out_;
  std::size_t max_depth_;
};

}  // namespace lumo::json

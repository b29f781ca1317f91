// Reading back the Arrow IPC files the writer produces: lumo-host prints them, the tests and
// benchmarks check them.
//
// The reader is strict on purpose. It accepts the layout Grafana's Go reader relies on (magics,
// the schema message, 8-byte alignment of every message, block and buffer, a buffer entry for
// every validity bitmap, the footer schema equal to the schema message, zero padding) and the
// column types the writer emits; anything else, and any offset or length that does not fit the
// file, is an error value. The bytes may come from anywhere: nothing in them can make it read
// outside the file, allocate without bound, or abort.
//
//   auto frame = lumo::grafana::read_arrow_file(bytes);
//   if (!frame) return fail("cannot read frame: " + frame.error());
//   for (const auto& field : frame->fields) print(field.name, field.value(0));
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace lumo::grafana {

struct ReadField {
  std::string name;
  bool nullable = false;
  std::string type;  // "utf8", "int32", "uint64", "float64" or "timestamp[ns]"
  std::map<std::string, std::string> metadata;  // tstype, labels, config
  std::int64_t null_count = 0;
  std::vector<bool> valid;  // per row
  // Exactly one of these is filled, per type; null rows hold a default value.
  std::vector<std::string> text;
  std::vector<std::int64_t> ints;  // int32 and timestamps
  std::vector<std::uint64_t> uints;
  std::vector<double> floats;

  std::size_t size() const { return valid.size(); }
  /// \brief Row `row` as text: times as RFC 3339 with nanoseconds, floats with 17 digits,
  /// "null" for a null row.
  std::string value(std::size_t row) const;
  /// \brief Every row as `value` renders it.
  std::vector<std::string> values() const;
};

struct ReadFrame {
  std::map<std::string, std::string> metadata;  // name, refId, meta
  std::vector<ReadField> fields;
  std::size_t rows = 0;
  std::size_t batches = 0;
  std::size_t footer_offset = 0;  // where the footer flatbuffer starts
};

/// \brief Reads one whole file; any departure from the expected layout is an error.
lumo::expected<ReadFrame, std::string> read_arrow_file(std::string_view bytes);

}  // namespace lumo::grafana

// A strict reader of the Arrow IPC files our writer produces, for tests only.
//
// It checks the layout rules Grafana's Go reader relies on (magics, 8-byte alignment of every
// message, block and buffer, a buffer entry for every validity bitmap, the footer schema equal
// to the schema message, zero padding) and decodes the columns it knows into plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace lumo::grafana::testing {

struct ReadField {
  std::string name;
  bool nullable = false;
  std::string type;  // "utf8", "int32", "uint64", "float64", "timestamp[ns]", or "unsupported"
  std::map<std::string, std::string> metadata;
  std::int64_t null_count = 0;
  std::vector<bool> valid;  // per row
  // Exactly one of these is filled, per type; null rows hold a default value.
  std::vector<std::string> text;
  std::vector<std::int64_t> ints;  // int32 and timestamps
  std::vector<std::uint64_t> uints;
  std::vector<double> floats;
};

struct ReadFrame {
  std::map<std::string, std::string> metadata;
  std::vector<ReadField> fields;
  std::int64_t rows = 0;
  std::size_t batches = 0;
  std::size_t footer_offset = 0;  // where the footer flatbuffer starts
};

/// \brief Reads one whole file; any departure from the expected layout is an error.
lumo::expected<ReadFrame, std::string> read_arrow_file(std::string_view bytes);

}  // namespace lumo::grafana::testing

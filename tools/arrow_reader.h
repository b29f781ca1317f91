// Reading back the Arrow IPC files the plugin writes, for lumo-host's tables and for tests.
// It reads what Grafana reads: the footer's schema and each record batch it lists.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace lumo::tools {

struct ReadField {
  std::string name;
  std::string type;  // "utf8", "int32", "uint64", "float64", "timestamp[ns]", ...
  bool nullable = false;
  std::map<std::string, std::string> metadata;  // tstype, labels, config
  std::vector<std::string> values;              // rendered; "null" for null rows
  std::vector<bool> nulls;
};

struct ReadFrame {
  std::map<std::string, std::string> metadata;  // name, refId, meta
  std::vector<ReadField> fields;
  std::size_t rows = 0;
};

lumo::expected<ReadFrame, std::string> read_arrow_file(std::string_view bytes);

}  // namespace lumo::tools

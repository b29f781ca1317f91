// The query target model: the JSON object our query editor writes for each target.
//
//   auto q = lumo::plugin::decode_query(R"({"signal":"logs","limit":50})");
//   if (!q) refuse the whole request with q.error();
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace lumo::plugin {

/// \brief The aggregation a target asks for, in declaration order.
enum class Operation { kLatest, kMean, kSum, kMin, kMax, kRate, kHistogramQuantile, kCount };

std::string_view operation_name(Operation op);
std::optional<Operation> operation_from_name(std::string_view name);

/// \brief One decoded target. Every key is optional; missing keys take these defaults.
struct Query {
  std::string signal = "metrics";
  std::string metric;
  std::string search;
  std::string trace_id;                 // JSON key traceId
  std::optional<std::int32_t> severity;
  Operation operation = Operation::kMean;
  std::map<std::string, std::string> labels;  // ascending key order
  std::vector<std::string> group_by;          // JSON key groupBy, in the given order
  std::optional<double> quantile;
  std::uint64_t limit = 100;
  std::string page_token;                     // JSON key pageToken: bytes
};

/// Decodes one target's JSON ("" reads as {}). Unknown keys are ignored; a wrong type, null
/// where text is required, an unknown operation, a byte outside 0..=255, a negative or
/// fractional limit, a repeated key at any depth or malformed JSON is an error whose text
/// refuses the whole data request.
lumo::expected<Query, std::string> decode_query(std::string_view json);

}  // namespace lumo::plugin

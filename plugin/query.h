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

/// \brief The kind of telemetry a target reads. Any other text decodes to `unknown`: the
/// target checks refuse it in their order, after the range, so it fails only its own target.
enum class Signal { metrics, logs, traces, unknown };

std::string_view signal_name(Signal signal);
Signal signal_from_name(std::string_view name);

/// \brief The aggregation a target asks for, in declaration order.
enum class Operation { latest, mean, sum, min, max, rate, histogram_quantile, count };

std::string_view operation_name(Operation op);
std::optional<Operation> operation_from_name(std::string_view name);

/// \brief One decoded target. Every key is optional; missing keys take these defaults.
struct Query {
  Signal signal = Signal::metrics;
  std::string metric;
  std::string search;
  std::string trace_id;                 // JSON key traceId
  std::optional<std::int32_t> severity;
  Operation operation = Operation::mean;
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

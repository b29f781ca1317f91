// Reading simdjson On-Demand values into a Value (json/value.h).
//
// Kept apart from json/value.h, which nearly every file reaches through the frame headers:
// simdjson's header is the costliest to compile of all we include, and only the readers of
// JSON text need it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/expected.h"
#include "json/value.h"

namespace lumo::json {

/// \brief Reads one On-Demand value (and everything inside it) into a Value.
///
/// `max_depth` bounds the nesting of arrays and objects (the value itself is at depth 1 when
/// it is a container). The error text is short and names what went wrong, never the input.
lumo::expected<Value, std::string> parse_value(simdjson::ondemand::value v,
                                               std::size_t max_depth = kDefaultMaxDepth);

/// \brief As parse_document(text), reusing a caller's parser (its buffers grow once and are
/// kept).
lumo::expected<Value, std::string> parse_document(simdjson::ondemand::parser& parser,
                                                  std::string_view text,
                                                  std::size_t max_depth = kDefaultMaxDepth);

}  // namespace lumo::json

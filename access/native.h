// The index-query runner every index query goes through, and metric discovery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/lib.h"
#include "access/profiling.h"
#include "base/expected.h"

namespace lumo::access {

/// \brief Distinct values of `field` in the metric point index within [start_ns, end_ns),
/// optionally only for one metric name; refuses rather than truncates past `limit`.
lumo::expected<std::vector<std::string>, std::string> discover_values(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view field,
    std::optional<std::string_view> metric, std::uint64_t start_ns, std::uint64_t end_ns,
    std::uint64_t limit);

}  // namespace lumo::access

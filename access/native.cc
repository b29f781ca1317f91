#include "access/native.h"

namespace lumo::access {

lumo::expected<std::vector<std::string>, std::string> discover_values(
    const QueryContext&, const StoreConnection&, std::string_view, std::optional<std::string_view>,
    std::uint64_t, std::uint64_t, std::uint64_t) {
  return lumo::unexpected(std::string("discovery is not served by this build"));
}

}  // namespace lumo::access

#include "plugin/targets.h"

namespace lumo::plugin {

TargetResult run_trace_search_target(const TargetInput&, std::uint64_t, std::uint64_t) {
  return lumo::unexpected(std::string("trace search is not served by this build"));
}

}  // namespace lumo::plugin

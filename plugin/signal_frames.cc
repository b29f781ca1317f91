#include "plugin/targets.h"

namespace lumo::plugin {

TargetResult run_log_target(const TargetInput&, std::uint64_t, std::uint64_t) {
  return lumo::unexpected(std::string(kLogQueryFailed));
}

TargetResult run_trace_lookup_target(const TargetInput&, std::uint64_t, std::uint64_t) {
  return lumo::unexpected(std::string(kTraceQueryFailed));
}

}  // namespace lumo::plugin

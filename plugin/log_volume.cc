#include "plugin/targets.h"

namespace lumo::plugin {

TargetResult run_log_volume_target(const TargetInput&, std::uint64_t) {
  return lumo::unexpected(std::string("log volume queries are not served by this build"));
}

}  // namespace lumo::plugin

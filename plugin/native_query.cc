/*
 * Refuses both native metric calls with a fixed error text, whatever the arguments, so callers
 * take their error path and never see data.
 */
#include "plugin/native_query.h"

#include "plugin/targets.h"

namespace lumo::plugin {

lumo::expected<std::string, std::string> native_metric_field(std::string_view) {
  return lumo::unexpected(std::string("metric dimensions are not served by this build"));
}

TargetResult run_metric_target(const TargetInput&, std::uint64_t) {
  return lumo::unexpected(std::string("metric queries are not served by this build"));
}

}  // namespace lumo::plugin

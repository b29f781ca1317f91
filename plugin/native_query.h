// Native metric queries: the dimension map from label names to metric index fields, the query
// builder and the metric series frames.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumo::plugin {

/// \brief The metric index field of a label name (for example service.name -> service_name).
lumo::expected<std::string, std::string> native_metric_field(std::string_view label);

}  // namespace lumo::plugin

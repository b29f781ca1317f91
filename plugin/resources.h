// The query editor's two read-only routes: "/metrics" (metric names) and "/labels" (the values
// of one label of one metric), both over the last hour.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "access/store_calls.h"
#include "base/expected.h"
#include "grafana/backend.h"

namespace lumo::plugin {

inline constexpr std::string_view kOnlyGet = "Only GET is supported";
inline constexpr std::string_view kNotFound = "Resource not found";
inline constexpr std::string_view kDiscoveryFailed =
    "Discovery failed or exceeded its bounded range; verify datasource access";

using ConnectionSource =
    std::function<lumo::expected<access::StoreConnection, access::Error>()>;

/// The connection is only sought once the method and path are known to be served.
grafana::CallResourceResponse route_resource(const grafana::CallResourceRequest& req,
                                             const ConnectionSource& connection);

}  // namespace lumo::plugin

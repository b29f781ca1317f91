// The health check behind Grafana's save-and-test: one bounded discovery that finds nothing.
#pragma once

#include <string>
#include <string_view>

#include "access/store_calls.h"
#include "base/expected.h"
#include "grafana/backend.h"

namespace lumo::plugin {

inline constexpr std::string_view kHealthy =
    "Zemtra metric index is accessible with the configured read-only identity";
inline constexpr std::string_view kUnhealthy =
    "Cannot read the Zemtra metric index. Check endpoint, tenant, bucket and Grafana read-only "
    "credentials.";
inline constexpr std::string_view kHealthProbeMetric = "__lumo_health_probe_nonexistent__";

grafana::CheckHealthResult run_health_check(
    const lumo::expected<access::StoreConnection, access::Error>& connection);

/// \brief Now in nanoseconds since the epoch, or nothing when it does not fit.
lumo::expected<std::uint64_t, std::string> now_ns();

}  // namespace lumo::plugin

#include "plugin/health.h"

#include <chrono>

#include "access/index_query.h"
#include "zemtra/tls_settings.h"

namespace lumo::plugin {

lumo::expected<std::uint64_t, std::string> now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) return lumo::unexpected(std::string("clock before the epoch"));
  return static_cast<std::uint64_t>(ns);
}

grafana::CheckHealthResult run_health_check(
    const lumo::expected<access::StoreConnection, access::Error>& connection) {
  grafana::CheckHealthResult unhealthy{grafana::HealthStatus::error, std::string(kUnhealthy), ""};
  if (!connection) {
    // TLS settings that cannot be used are the one cause Save & test names: the user must mend
    // them, and the text names the setting, never its content.
    if (zemtra::is_tls_settings_error(connection.error())) {
      return {grafana::HealthStatus::error, connection.error().message, ""};
    }
    return unhealthy;
  }
  auto now = now_ns();
  if (!now) return unhealthy;
  constexpr std::uint64_t kWindow = 1'000'000'000;
  const std::uint64_t start = *now >= kWindow ? *now - kWindow : 0;
  const access::QueryContext no_scope;
  auto found = access::discover_values(no_scope, *connection, "metric_name", kHealthProbeMetric,
                                       start, *now, 1);
  if (!found) return unhealthy;
  return {grafana::HealthStatus::ok, std::string(kHealthy), ""};
}

}  // namespace lumo::plugin

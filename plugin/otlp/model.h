// Plain values shared by the trace and metric pipelines: attributes, the resource, wall time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plugin/otlp/env.h"

namespace lumo::otlp {

using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;

struct Attribute {
  std::string key;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

/// \brief What produced the telemetry; shared by every span and metric of the process.
struct Resource {
  KeyValues attributes;
};

/// \brief The name the plugin's tracer and meter report as their instrumentation scope.
inline constexpr std::string_view kScopeName = "lumo-grafana";

inline std::uint64_t unix_nanos_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

/// \brief Sets `key` to `value`, replacing an existing entry of the same key.
inline void set_attribute(Attributes& attrs, std::string_view key, AttributeValue value) {
  for (auto& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back(Attribute{std::string(key), std::move(value)});
}

}  // namespace lumo::otlp

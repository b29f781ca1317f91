// One text for a reading of metric series, series or failure, so that two readings of the same
// answer compare with one EXPECT_EQ (tests) or one test (fuzz targets).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "plugin/metric_query.h"

namespace lumo::testing::metrics {

inline std::string series_text(
    const lumo::expected<std::vector<lumo::plugin::MetricSeries>, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const lumo::plugin::MetricSeries& s : *r) {
    for (const auto& [k, v] : s.labels) out += k + "=" + v + ",";
    for (const lumo::plugin::MetricPoint& p : s.points) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " %llu:%a", static_cast<unsigned long long>(p.time_ns), p.value);
      out += buf;
    }
    out += "\n";
  }
  return out;
}

}  // namespace lumo::testing::metrics

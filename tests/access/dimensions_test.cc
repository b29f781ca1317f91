// The label dimension table: which keys each kind of query may filter on.
#include "access/dimensions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace lumo::access {
namespace {

struct KeyCase {
  std::string_view key;
  std::optional<std::string_view> metric;   // metric queries and discovery
  std::optional<std::string_view> signals;  // log and span queries
};

TEST(Dimensions, FieldOfEachKey) {
  const KeyCase cases[] = {
      {"host.name", "host_name", "host_name"},
      {"resource.service.name", "service_name", "service_name"},
      {"lumo.collector.id", "collector_id", "collector_id"},
      {"attributes.cpu.mode", "attr_cpu_mode", std::nullopt},
      {"lumo.metric.temporality", "temporality", std::nullopt},
      {"Host.name", std::nullopt, std::nullopt},  // exact, case-sensitive
      {"host_name", std::nullopt, std::nullopt},  // a field is not a key
      {"", std::nullopt, std::nullopt},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(metric_dimension_field(c.key), c.metric) << c.key;
    EXPECT_EQ(label_index_field(c.key), c.signals) << c.key;
  }
}

}  // namespace
}  // namespace lumo::access

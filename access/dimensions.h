// The label keys users filter and group by, and the index fields they stand for.
//
// One table serves every query that turns a label key into an index field: metric queries
// (filters and group-by), metric discovery (values of one label), log and trace retrieval and
// the trace search (label filters). The metric point index holds every field of the table; the
// log and span indexes only the resource and collector fields. Keys are exact and
// case-sensitive.
//
//   lumo::access::metric_dimension_field("attributes.cpu.mode");  // "attr_cpu_mode"
//   lumo::access::label_index_field("service.name");              // "service_name"
//   lumo::access::label_index_field("cpu.mode");                  // nothing: not in log/span indexes
//   for (const auto& d : lumo::access::kDimensions) if (d.reported) ...;  // resource labels
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace lumo::access {

/// \brief One label key and the index field it stands for.
struct Dimension {
  std::string_view label;  // the key users write
  std::string_view field;  // the index field
  bool signals;            // the log and span indexes hold the field too (not only metrics)
  bool reported;           // the label a metric series without group-by reports the field under
};

inline constexpr std::array<Dimension, 23> kDimensions{{
    {"host.name", "host_name", true, false},
    {"resource.host.name", "host_name", true, true},
    {"service.name", "service_name", true, false},
    {"resource.service.name", "service_name", true, true},
    {"collector_id", "collector_id", true, false},
    {"lumo.collector.id", "collector_id", true, true},
    {"lumo.metric.unit", "metric_unit", false, false},
    {"lumo.metric.kind", "metric_kind", false, false},
    {"lumo.metric.temporality", "temporality", false, false},
    {"state", "attr_state", false, false},
    {"attributes.state", "attr_state", false, false},
    {"stall", "attr_stall", false, false},
    {"attributes.stall", "attr_stall", false, false},
    {"device", "attr_device", false, false},
    {"attributes.device", "attr_device", false, false},
    {"cpu.mode", "attr_cpu_mode", false, false},
    {"attributes.cpu.mode", "attr_cpu_mode", false, false},
    {"direction", "attr_direction", false, false},
    {"attributes.direction", "attr_direction", false, false},
    {"interface", "attr_interface", false, false},
    {"attributes.interface", "attr_interface", false, false},
    {"mountpoint", "attr_mountpoint", false, false},
    {"attributes.mountpoint", "attr_mountpoint", false, false},
}};

/// \brief The metric point index field of a label key, or nothing for a key without one.
std::optional<std::string_view> metric_dimension_field(std::string_view label);

/// \brief The log and span index field a label key filters on (host.name -> host_name, ...),
/// or nothing for a key that is not indexed there.
std::optional<std::string_view> label_index_field(std::string_view label);

}  // namespace lumo::access

/*
 * Resolves label keys to index fields by a first-match scan of kDimensions; the second lookup
 * passes over rows whose signals flag is false.
 */
#include "access/dimensions.h"

namespace lumo::access {

std::optional<std::string_view> metric_dimension_field(std::string_view label) {
  for (const Dimension& d : kDimensions) {
    if (d.label == label) return d.field;
  }
  return std::nullopt;
}

std::optional<std::string_view> label_index_field(std::string_view label) {
  for (const Dimension& d : kDimensions) {
    if (d.signals && d.label == label) return d.field;
  }
  return std::nullopt;
}

}  // namespace lumo::access

// Index filters of the plugin's own queries (metric queries, the trace search), built through the
// store client's checked predicate builder so that every filter the plugin sends passes the same
// checks (field names, canonical scalars, depth and node bounds). Failures come back as the
// builder's fixed texts.
//
//   std::vector<zemtra::CheckedPredicate> leaves;
//   if (auto r = add_leaf(leaves, "timestamp_ms", v1::COMPARISON_OPERATOR_LESS,
//                         zemtra::PredicateScalar::int64(end_ms)); !r) return r.error();
//   auto filter = conjunction(std::move(leaves));   // v1::IndexPredicate, or the text
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "zemtra/typed_json_query.h"

namespace lumo::plugin {

/// \brief Appends the leaf `field` `op` `value`, or fails with the builder's text.
inline lumo::expected<void, std::string> add_leaf(std::vector<zemtra::CheckedPredicate>& out,
                                                  std::string_view field,
                                                  zemtra::v1::ComparisonOperator op,
                                                  const zemtra::PredicateScalar& value) {
  auto added = zemtra::add_comparison(out, field, op, value);
  if (!added) return lumo::unexpected(std::move(added).error().message);
  return {};
}

/// \brief The conjunction of `leaves`, in order, or the builder's text.
inline lumo::expected<zemtra::v1::IndexPredicate, std::string> conjunction(
    std::vector<zemtra::CheckedPredicate> leaves) {
  auto all = zemtra::all(std::move(leaves));
  if (!all) return lumo::unexpected(std::string(zemtra::predicate_error_text(all.error())));
  return std::move(all->expression);
}

}  // namespace lumo::plugin

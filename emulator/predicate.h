// Predicates of a query: compiled once against the index's schema, then matched against every
// entry. Full-text operands are split into words at compile time, so matching is one pass over
// the record's text.
//
//   auto pred = eval::compile_predicate(search.filter(), IndexId::logs, 1);
//   if (!pred) return lumo::unexpected(pred.error());
//   for (const auto& e : reader.entries(IndexId::logs)) if (e && eval::matches(*pred, *e)) ...
#pragma once

#include <string>
#include <vector>

#include "base/expected.h"
#include "emulator/query_terms.h"
#include "emulator/records.h"
#include "emulator/store_error.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::emulator::eval {

struct Pred {
  enum class Kind { compare, all, any, negation } kind = Kind::compare;
  std::string field;
  Op op = Op::equal;
  std::vector<Json> values;
  std::vector<std::string> tokens;  // full-text query tokens
  std::string phrase;               // full-text query without word characters
  std::vector<Pred> children;
};

// `depth` is the nesting level of `p`, 1 for a top-level filter.
lumo::expected<Pred, StoreError> compile_predicate(const zemtra::v1::IndexPredicate& p, IndexId index, int depth);

bool matches(const Pred& p, const IndexEntry& e);

}  // namespace lumo::emulator::eval

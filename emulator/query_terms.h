// The vocabulary every step of query evaluation shares: the operators and metric functions the
// store knows by wire number, the index and field look-ups that refuse unknown names, operand
// parsing and scalar comparison.
//
//   auto kind = eval::known_field(index, "severity_text", "predicate");
//   if (!kind) return lumo::unexpected(kind.error());     // unknown_field, naming the index
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "emulator/records.h"
#include "emulator/store_error.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::emulator::eval {

using Docs = std::vector<const IndexEntry*>;

// The comparison operators and metric functions the store evaluates, by their wire numbers. A
// value read off the wire may be any number; the compile steps refuse those not named here.
enum class Op : std::int32_t { equal = 1, less = 4, greater = 6, greater_or_equal = 7, full_text = 9 };
enum class Fn : std::int32_t { count = 0, sum = 2, min = 3, max = 4, mean = 5, top_values = 8 };

// Whether `op` / `fn` is one of the above: a number read off the wire may name none of them.
bool is_named(Op op);
bool is_named(Fn fn);

// The wire number of an operator or function, as refusals name it.
template <class E>
std::string wire_number(E e) {
  return std::to_string(std::to_underlying(e));
}

StoreError bad_predicate(std::string message);

lumo::expected<Json, StoreError> parse_operand(std::string_view bytes, const std::string& field);
lumo::expected<IndexId, StoreError> known_index(std::string_view name);
lumo::expected<FieldKind, StoreError> known_field(IndexId index, const std::string& field, const char* use);

bool compare_op(Op op, const Json& lhs, const Json& rhs);

// Whether the entry belongs to the tenant and bucket the request reads.
bool owned(const IndexEntry& e, const zemtra::v1::QueryIndexRequest& req);

}  // namespace lumo::emulator::eval

/*
 * Holds the checks and comparisons that the compile and matching steps share. Compile steps cast
 * wire numbers to Op or Fn and ask is_named before relying on them, and they resolve names and
 * parse operands through functions that return a ready-made refusal. Matching then leans on
 * compare_op, which answers false rather than failing when two values cannot be ordered.
 */
#include "emulator/query_terms.h"

namespace lumo::emulator::eval {
namespace {

// Numbers compare with numbers, strings with strings, booleans with booleans; anything else
// never satisfies an ordering.
bool same_family(const Json& a, const Json& b) {
  // Two numbers pass even when their kinds differ; other values need the same scalar kind.
  if (a.is_number() && b.is_number()) return true;
  return a.kind() == b.kind() && a.is_scalar();
}

}  // namespace

bool is_named(Op op) {
  switch (op) {
    case Op::equal:
    case Op::less:
    case Op::greater:
    case Op::greater_or_equal:
    case Op::full_text: return true;
  }
  // Reached by numbers with no enumerator, such as 2, since the cast from the wire does not check
  // them.
  return false;
}

bool is_named(Fn fn) {
  switch (fn) {
    case Fn::count:
    case Fn::sum:
    case Fn::min:
    case Fn::max:
    case Fn::mean:
    case Fn::top_values: return true;
  }
  return false;
}

StoreError bad_predicate(std::string message) {
  return StoreError::invalid(StoreCode::invalid_predicate, "invalid_predicate", std::move(message));
}

lumo::expected<Json, StoreError> parse_operand(std::string_view bytes, const std::string& field) {
  auto v = parse_json(bytes);
  // Keyed filters parse their fallbacks and operands here too, so those are also refused as
  // invalid_predicate.
  if (!v) return lumo::unexpected(bad_predicate("operand is not valid JSON").with_field(field, v.error()));
  if (!v->is_scalar())
    return lumo::unexpected(bad_predicate("operand must be a JSON scalar").with_field(field, "not a scalar"));
  return *v;
}

lumo::expected<IndexId, StoreError> known_index(std::string_view name) {
  auto id = index_by_name(name);
  if (!id)
    return lumo::unexpected(StoreError::make(grpc::StatusCode::NOT_FOUND, StoreCode::index_not_found,
                                             "index_not_found", "index not found")
                                .with_resource(std::string(name)));
  return *id;
}

lumo::expected<FieldKind, StoreError> known_field(IndexId index, const std::string& field, const char* use) {
  auto kind = field_kind(index, field);
  if (!kind)
    return lumo::unexpected(StoreError::invalid(StoreCode::unknown_field, "unknown_field",
                                                std::string("unknown ") + use + " field for index " +
                                                    std::string(index_name(index)))
                                .with_field(field, "not a field of this index"));
  return *kind;
}

bool compare_op(Op op, const Json& lhs, const Json& rhs) {
  // Equality skips the family test and leaves mixed kinds to json_equal.
  if (op == Op::equal) return json_equal(lhs, rhs);
  // Ordering the string "10" against the number 9 is false both for less and for greater_or_equal,
  // so one is not the negation of the other.
  if (!same_family(lhs, rhs)) return false;
  auto c = compare_json(lhs, rhs);
  switch (op) {
    case Op::less: return c < 0;
    case Op::greater: return c > 0;
    case Op::greater_or_equal: return c >= 0;
    case Op::equal:
    case Op::full_text: break;
  }
  // full_text ends here as false; matches handles it before calling.
  return false;
}

bool owned(const IndexEntry& e, const zemtra::v1::QueryIndexRequest& req) {
  return e.address.tenant == req.tenant() && e.address.bucket == req.bucket();
}

}  // namespace lumo::emulator::eval

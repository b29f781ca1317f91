// Typed JSON query: the checked builder of index predicate trees.
//
// Leaves compare one indexed field with typed scalars, each carried on the wire as one
// canonical JSON text; `all` / `any` combine checked predicates and bound the tree at
// depth 32 and 256 nodes. Every failure is a `PredicateError`, never a partial tree.
//
//   using namespace lumo::zemtra;
//   auto start = compare("timestamp_ms", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
//                        PredicateScalar::int64(1700000000000));
//   auto end = compare("timestamp_ms", v1::COMPARISON_OPERATOR_LESS,
//                      PredicateScalar::int64(1700000060000));
//   auto text = full_text("body_text", "disk full");
//   if (!start || !end || !text) return;           // PredicateError in .error()
//   std::vector<CheckedPredicate> leaves{*std::move(start), *std::move(end), *std::move(text)};
//   auto filter = all(std::move(leaves));            // depth 2, 4 nodes
//   if (filter) *search.mutable_filter() = std::move(filter->expression);
//
//   canonical_json(PredicateScalar::float64(1e16));   // "1e+16"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "zemtra/errors.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::zemtra {

namespace v1 = ::zemtra::v1;

/// \brief A typed scalar operand: Null, Bool, Int, UInt, Float or Text.
class PredicateScalar {
 public:
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };
  // Named as the makers below.
  enum class Kind { null, boolean, int64, uint64, float64, text };
  // Alternatives in the order of Kind.
  using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string>;

  static PredicateScalar null() { return PredicateScalar(Value(std::in_place_index<0>)); }
  static PredicateScalar boolean(bool b) { return PredicateScalar(Value(std::in_place_index<1>, b)); }
  static PredicateScalar int64(std::int64_t i) { return PredicateScalar(Value(std::in_place_index<2>, i)); }
  static PredicateScalar uint64(std::uint64_t u) { return PredicateScalar(Value(std::in_place_index<3>, u)); }
  static PredicateScalar float64(double d) { return PredicateScalar(Value(std::in_place_index<4>, d)); }
  static PredicateScalar text(std::string s) {
    return PredicateScalar(Value(std::in_place_index<5>, std::move(s)));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }

 private:
  explicit PredicateScalar(Value v) : value_(std::move(v)) {}
  Value value_;
};

/// \brief The builder's nine failure kinds, in their documented order.
enum class PredicateError {
  invalid_field,
  empty_membership,
  empty_text,
  empty_conjunction,
  empty_disjunction,
  non_finite_float,
  scalar_encoding,
  expression_too_deep,
  too_many_expression_nodes,
};

/// \brief The display text of a PredicateError (fixed English text).
std::string_view predicate_error_text(PredicateError e);

/// \brief A PredicateError as the store client's Error: kind invalid_input, its display text.
Error predicate_refusal(PredicateError e);

inline constexpr std::uint32_t kMaxPredicateDepth = 32;
inline constexpr std::uint32_t kMaxPredicateNodes = 256;

/// \brief A predicate tree that passed the builder's checks, with its depth and node count.
struct CheckedPredicate {
  v1::IndexPredicate expression;
  std::uint32_t depth = 0;
  std::uint32_t nodes = 0;
};

/// \brief The canonical JSON text of a scalar .
///
/// Fails with non_finite_float for NaN and the infinities, and with scalar_encoding for a Text
/// that is not valid UTF-8 (it could not be a JSON string).
lumo::expected<std::string, PredicateError> canonical_json(const PredicateScalar& scalar);

/// \brief A leaf: `field` `op` `value`, with values_json holding exactly the value's JSON.
lumo::expected<CheckedPredicate, PredicateError> compare(std::string_view field,
                                                         v1::ComparisonOperator op,
                                                         const PredicateScalar& value);

/// \brief compare() appended to `leaves`; a refusal comes back as the store client's Error
/// (predicate_refusal) and appends nothing.
lumo::expected<void, Error> add_comparison(std::vector<CheckedPredicate>& leaves,
                                           std::string_view field, v1::ComparisonOperator op,
                                           const PredicateScalar& value);

/// \brief A full-text leaf (operator 9) on `field`; the text is sent unchanged, but must not
/// be blank once Unicode white space is trimmed (checked before the field name).
lumo::expected<CheckedPredicate, PredicateError> full_text(std::string_view field,
                                                           std::string_view text);

/// \brief A membership leaf: `field` equals one of `values` (operator 1 with several values).
/// Not called by this system; an empty list fails with empty_membership.
lumo::expected<CheckedPredicate, PredicateError> one_of(std::string_view field,
                                                        const std::vector<PredicateScalar>& values);

/// \brief Conjunction of the children, in order; an empty list fails with empty_conjunction.
lumo::expected<CheckedPredicate, PredicateError> all(std::vector<CheckedPredicate> children);

/// \brief Disjunction of the children, in order; an empty list fails with empty_disjunction.
lumo::expected<CheckedPredicate, PredicateError> any(std::vector<CheckedPredicate> children);

/// \brief The canonical JSON text of a 64-bit float that is known to be finite
/// (shared with the writers that assemble predicates directly).
std::string canonical_float(double value);

/// \brief The canonical JSON string for UTF-8 text (quotes and minimal escapes).
std::string canonical_text(std::string_view text);

}  // namespace lumo::zemtra

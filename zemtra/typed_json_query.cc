/*
 * Builds predicate leaves and trees whose limits are checked as they grow, and encodes scalar
 * operands as the JSON text a leaf carries. A leaf passes through the field check, then
 * canonical_json, then leaf(). Groups go through combine(), which derives depth and node count
 * from the totals stored in each child, so no tree is walked again. A failure returns before any
 * result is handed out. Nothing here keeps state between calls.
 */
#include "zemtra/typed_json_query.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/utf8.h"

namespace lumo::zemtra {
namespace {

// Display texts, in the order of PredicateError.
constexpr std::string_view kPredicateErrorTexts[] = {
    "predicate field must be non-empty and contain no NUL",
    "IN requires at least one value",
    "full-text and phrase predicates require non-empty text",
    "a predicate conjunction requires at least one child",
    "a predicate disjunction requires at least one child",
    "predicate float must be finite",
    "predicate scalar could not be encoded as canonical JSON",
    "predicate expression exceeds the maximum depth of 32",
    "predicate expression exceeds the maximum node count of 256",
};

// A string_view can carry an embedded NUL, so the whole view is searched rather than trusting a
// terminator.
bool valid_field(std::string_view field) {
  return !field.empty() && field.find('\0') == std::string_view::npos;
}

// Checks nothing itself: callers must have validated the field and encoded every value. A leaf
// counts as one node however many values it holds, so a long one_of() list does not use up the
// node limit.
lumo::expected<CheckedPredicate, PredicateError> leaf(std::string_view field,
                                                      v1::ComparisonOperator op,
                                                      std::vector<std::string> values) {
  CheckedPredicate out;
  auto* cmp = out.expression.mutable_comparison();
  cmp->set_field(std::string(field));
  // The trailing underscore is protobuf's way round the C++ keyword `operator`.
  cmp->set_operator_(op);
  for (auto& v : values) cmp->add_values_json(std::move(v));
  out.depth = 1;
  out.nodes = 1;
  return out;
}

// Puts one new node above the children: depth is the deepest child plus one, nodes the sum plus
// one. A group of depth 2 with 3 nodes joined with a single leaf gives depth 3 and 5 nodes. A
// single child is still wrapped, and so still costs a level and a node.
lumo::expected<CheckedPredicate, PredicateError> combine(std::vector<CheckedPredicate> children,
                                                         bool conjunction) {
  if (children.empty()) {
    return lumo::unexpected(conjunction ? PredicateError::empty_conjunction
                                        : PredicateError::empty_disjunction);
  }
  std::uint32_t depth = 0;
  // Starts at 1 to count the node being added.
  std::uint32_t nodes = 1;
  for (const auto& c : children) {
    if (c.depth > depth) depth = c.depth;
    // Tests the room left before adding, because an unsigned sum would wrap round to a small
    // number and pass the limit below.
    if (nodes > std::numeric_limits<std::uint32_t>::max() - c.nodes) {
      return lumo::unexpected(PredicateError::too_many_expression_nodes);
    }
    nodes += c.nodes;
  }
  // Compares before the new level is added: children of depth 31 are accepted and give 32,
  // children of depth 32 are refused. When both limits are broken without overflow, depth is the
  // error reported.
  if (depth >= kMaxPredicateDepth) return lumo::unexpected(PredicateError::expression_too_deep);
  if (nodes > kMaxPredicateNodes) {
    return lumo::unexpected(PredicateError::too_many_expression_nodes);
  }

  CheckedPredicate out;
  v1::PredicateList* list =
      conjunction ? out.expression.mutable_all() : out.expression.mutable_any();
  // Children from this builder count at least one node each, so at most 255 of them get here and
  // the cast to int cannot overflow.
  list->mutable_predicates()->Reserve(static_cast<int>(children.size()));
  for (auto& c : children) *list->add_predicates() = std::move(c.expression);
  out.depth = depth + 1;
  out.nodes = nodes;
  return out;
}

}  // namespace

// The enum value is the array index, so a new PredicateError needs its text at the same position
// in the table.
std::string_view predicate_error_text(PredicateError e) {
  return kPredicateErrorTexts[static_cast<int>(e)];
}

Error predicate_refusal(PredicateError e) { return invalid_input(predicate_error_text(e)); }

// Takes the shortest digits that read back as the same double and places the point itself. Decimal
// exponents from -5 to 15 are written positionally and keep a fraction, so a float never looks
// like an integer; others use an exponent.
std::string canonical_float(double value) {
  // Zero is handled apart to keep its sign, which a plain comparison with 0.0 does not see.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "-d.ddde+XX" or "de-X".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi needs a terminated string, hence the copy; it accepts the leading '+' and the padding
  // zero of "e+03".
  const int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  if (e >= -5 && e <= 15) {
    // 0.00125 has digits "125" and e = -3, so two zeros follow the point.
    if (e < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    } else if (e < n - 1) {
      out.append(digits, 0, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(e + 1));
    } else {
      // A whole number: 1500 has digits "15", n = 2 and e = 3, so two zeros are added, then ".0".
      out += digits;
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out += ".0";
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    // to_string drops the exponent's padding, so 1e-06 becomes "1e-6".
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

// Expects valid UTF-8 and does not check it; canonical_json does so before calling.
std::string canonical_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes of multi-byte characters are negative and would be taken for
    // control characters below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The std::get indexes follow the order of Kind, which is also the variant's order; reordering
// either one breaks this switch.
lumo::expected<std::string, PredicateError> canonical_json(const PredicateScalar& scalar) {
  const auto& v = scalar.value();
  switch (scalar.kind()) {
    case PredicateScalar::Kind::null:
      return std::string("null");
    case PredicateScalar::Kind::boolean:
      return std::string(std::get<1>(v) ? "true" : "false");
    case PredicateScalar::Kind::int64:
      return std::to_string(std::get<2>(v));
    case PredicateScalar::Kind::uint64:
      return std::to_string(std::get<3>(v));
    case PredicateScalar::Kind::float64: {
      const double d = std::get<4>(v);
      if (!std::isfinite(d)) return lumo::unexpected(PredicateError::non_finite_float);
      return canonical_float(d);
    }
    case PredicateScalar::Kind::text: {
      const std::string& s = std::get<5>(v);
      if (!utf8::is_valid(s)) return lumo::unexpected(PredicateError::scalar_encoding);
      return canonical_text(s);
    }
  }
  return lumo::unexpected(PredicateError::scalar_encoding);
}

lumo::expected<CheckedPredicate, PredicateError> compare(std::string_view field,
                                                         v1::ComparisonOperator op,
                                                         const PredicateScalar& value) {
  // The field is checked before the value, so a bad field hides a bad scalar.
  if (!valid_field(field)) return lumo::unexpected(PredicateError::invalid_field);
  auto json = canonical_json(value);
  if (!json) return lumo::unexpected(json.error());
  std::vector<std::string> values;
  values.push_back(*std::move(json));
  return leaf(field, op, std::move(values));
}

lumo::expected<void, Error> add_comparison(std::vector<CheckedPredicate>& leaves,
                                           std::string_view field, v1::ComparisonOperator op,
                                           const PredicateScalar& value) {
  auto p = compare(field, op, value);
  if (!p) return lumo::unexpected(predicate_refusal(p.error()));
  leaves.push_back(*std::move(p));
  return {};
}

lumo::expected<CheckedPredicate, PredicateError> full_text(std::string_view field,
                                                           std::string_view text) {
  // Blank text is refused first; a bad field name or invalid UTF-8 is then reported by compare().
  if (!utf8::has_non_space(text)) return lumo::unexpected(PredicateError::empty_text);
  return compare(field, v1::COMPARISON_OPERATOR_FULL_TEXT, PredicateScalar::text(std::string(text)));
}

lumo::expected<CheckedPredicate, PredicateError> one_of(std::string_view field,
                                                        const std::vector<PredicateScalar>& values) {
  if (!valid_field(field)) return lumo::unexpected(PredicateError::invalid_field);
  if (values.empty()) return lumo::unexpected(PredicateError::empty_membership);
  std::vector<std::string> encoded;
  encoded.reserve(values.size());
  // The first value that cannot be encoded ends the call. Order and duplicates are kept as given.
  for (const auto& v : values) {
    auto json = canonical_json(v);
    if (!json) return lumo::unexpected(json.error());
    encoded.push_back(*std::move(json));
  }
  return leaf(field, v1::COMPARISON_OPERATOR_EQUAL, std::move(encoded));
}

lumo::expected<CheckedPredicate, PredicateError> all(std::vector<CheckedPredicate> children) {
  return combine(std::move(children), /*conjunction=*/true);
}

lumo::expected<CheckedPredicate, PredicateError> any(std::vector<CheckedPredicate> children) {
  return combine(std::move(children), /*conjunction=*/false);
}

}  // namespace lumo::zemtra

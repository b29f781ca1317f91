/*
 * Checks how typed scalars become canonical JSON text and how predicate expressions are built from
 * them. A scalar passes through canonical_json and lands as text among a comparison's JSON values;
 * compare, full_text and one_of build such leaves, and all and any combine them. Each successful
 * builder returns the protobuf expression together with its depth and node count, and the
 * combinators enforce their limits from those two numbers. Failures come back as error values, and
 * several tests fix which error wins when more than one rule is broken.
 */
#include "zemtra/typed_json_query.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumo::zemtra {
namespace {

// On failure this records the error and returns an empty string. No JSON value is empty, so the
// caller's comparison fails too, without dereferencing a missing result.
std::string json(const PredicateScalar& s) {
  auto r = canonical_json(s);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

struct FloatCase {
  double value;
  const char* text;
};

// The table fixes three rules. Digits are the shortest that read back as the same double. Plain
// notation covers magnitudes from 0.00001 up to but not including 1e16, with ".0" added to whole
// numbers; so 1e15 is written out in full while 1e16 becomes "1e+16". Outside that range an
// exponent with an explicit sign is used, and a one-digit mantissa gets no ".0". Zero keeps its
// sign.
TEST(CanonicalJson, FloatWorkedExamples) {
  // 12345678901234567 has no exact double: neighbours at that size are 2 apart, and it rounds to
  // ...568, which is why its text ends in 8.
  const FloatCase cases[] = {
      {1.5, "1.5"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {0.00012, "0.00012"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-0.75, "-0.75"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {4503599627370497.0, "4503599627370497.0"},
      {999999999999999.9, "999999999999999.9"},
      {-1e-7, "-1e-7"},
      {1.25e-6, "1.25e-6"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {12.0, "12.0"},
      {10.5, "10.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json(PredicateScalar::float64(c.value)), c.text) << c.value;
  }
}

TEST(CanonicalJson, NonFiniteFloatsFail) {
  // JSON has no literal for NaN or the infinities, so these must fail instead of producing text
  // that a JSON parser would refuse.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    auto r = canonical_json(PredicateScalar::float64(d));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PredicateError::non_finite_float);
  }
}

// Integers must be written digit by digit and not by way of a double, which would turn
// 9223372036854775807 into ...808. The largest unsigned value lies above the signed range, so it
// needs its own path.
TEST(CanonicalJson, Scalars) {
  EXPECT_EQ(json(PredicateScalar::null()), "null");
  EXPECT_EQ(json(PredicateScalar::boolean(true)), "true");
  EXPECT_EQ(json(PredicateScalar::boolean(false)), "false");
  EXPECT_EQ(json(PredicateScalar::int64(0)), "0");
  EXPECT_EQ(json(PredicateScalar::int64(9)), "9");
  EXPECT_EQ(json(PredicateScalar::int64(-42)), "-42");
  EXPECT_EQ(json(PredicateScalar::int64(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(json(PredicateScalar::int64(std::numeric_limits<std::int64_t>::max())),
            "9223372036854775807");
  EXPECT_EQ(json(PredicateScalar::uint64(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(json(PredicateScalar::uint64(0)), "0");
}

TEST(CanonicalJson, Text) {
  EXPECT_EQ(json(PredicateScalar::text("disk full")), "\"disk full\"");
  // A double quote followed by a line feed: quote, backslash-quote, backslash-n, quote.
  EXPECT_EQ(json(PredicateScalar::text("\"\n")), "\"\\\"\\n\"");
  EXPECT_EQ(json(PredicateScalar::text("a\\b")), "\"a\\\\b\"");
  EXPECT_EQ(json(PredicateScalar::text("\b\t\n\f\r")), "\"\\b\\t\\n\\f\\r\"");
  // The explicit length matters: the literal begins with a NUL, and without the 4 the string would
  // be empty.
  EXPECT_EQ(json(PredicateScalar::text(std::string("\x00\x01\x0b\x1f", 4))),
            "\"\\u0000\\u0001\\u000b\\u001f\"");
  EXPECT_EQ(json(PredicateScalar::text("\x7f/é€😀")), "\"\x7f/é€😀\"");
  EXPECT_EQ(json(PredicateScalar::text("")), "\"\"");
}

TEST(CanonicalJson, InvalidUtf8TextIsAnEncodingFailure) {
  // In order: a byte that never occurs in UTF-8, an overlong form of NUL, a surrogate (U+D800), a
  // three-byte sequence cut short after "a", and a value one past U+10FFFF.
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "a\xe2\x82", "\xf4\x90\x80\x80"}) {
    auto r = canonical_json(PredicateScalar::text(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), PredicateError::scalar_encoding);
  }
}

// The texts are compared word for word. Two of them spell out the limits 32 and 256, so a change
// to either limit must change its text as well.
TEST(PredicateErrors, Texts) {
  EXPECT_EQ(predicate_error_text(PredicateError::invalid_field),
            "predicate field must be non-empty and contain no NUL");
  EXPECT_EQ(predicate_error_text(PredicateError::empty_membership),
            "IN requires at least one value");
  EXPECT_EQ(predicate_error_text(PredicateError::empty_text),
            "full-text and phrase predicates require non-empty text");
  EXPECT_EQ(predicate_error_text(PredicateError::empty_conjunction),
            "a predicate conjunction requires at least one child");
  EXPECT_EQ(predicate_error_text(PredicateError::empty_disjunction),
            "a predicate disjunction requires at least one child");
  EXPECT_EQ(predicate_error_text(PredicateError::non_finite_float),
            "predicate float must be finite");
  EXPECT_EQ(predicate_error_text(PredicateError::scalar_encoding),
            "predicate scalar could not be encoded as canonical JSON");
  EXPECT_EQ(predicate_error_text(PredicateError::expression_too_deep),
            "predicate expression exceeds the maximum depth of 32");
  EXPECT_EQ(predicate_error_text(PredicateError::too_many_expression_nodes),
            "predicate expression exceeds the maximum node count of 256");
}

TEST(Compare, Leaf) {
  auto r = compare("severity_number", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                   PredicateScalar::int64(9));
  ASSERT_TRUE(r.has_value());
  // A leaf counts as one level and one node; the sums in the combinators start from here.
  EXPECT_EQ(r->depth, 1u);
  EXPECT_EQ(r->nodes, 1u);
  ASSERT_TRUE(r->expression.has_comparison());
  const auto& c = r->expression.comparison();
  EXPECT_EQ(c.field(), "severity_number");
  // The accessor ends in an underscore because operator is a C++ keyword. 7 is the wire number of
  // greater-or-equal.
  EXPECT_EQ(c.operator_(), 7);
  ASSERT_EQ(c.values_json_size(), 1);
  EXPECT_EQ(c.values_json(0), "9");
}

TEST(Compare, FieldRule) {
  // A single space is accepted, so the field name is not trimmed before the check, unlike the text
  // in full_text.
  EXPECT_TRUE(compare(" ", v1::COMPARISON_OPERATOR_EQUAL, PredicateScalar::null()).has_value());
  // NUL is refused at the start, in the middle and at the end. The lengths are explicit because
  // construction from a bare literal would stop at the NUL.
  for (std::string bad : {std::string(), std::string("\0", 1), std::string("a\0b", 3),
                          std::string("ab\0", 3)}) {
    auto r = compare(bad, v1::COMPARISON_OPERATOR_EQUAL, PredicateScalar::null());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PredicateError::invalid_field);
  }
  // The field check comes before the value's encoding.
  auto r = compare("", v1::COMPARISON_OPERATOR_EQUAL, PredicateScalar::float64(std::nan("")));
  EXPECT_EQ(r.error(), PredicateError::invalid_field);
  // The same NaN with a valid field now reports the value, which shows that the previous result
  // came from the order of the checks.
  r = compare("f", v1::COMPARISON_OPERATOR_EQUAL, PredicateScalar::float64(std::nan("")));
  EXPECT_EQ(r.error(), PredicateError::non_finite_float);
  r = compare("f", v1::COMPARISON_OPERATOR_EQUAL,
              PredicateScalar::float64(std::numeric_limits<double>::max()));
  EXPECT_TRUE(r.has_value());
}

TEST(FullText, TextRule) {
  // Blank means empty or made only of Unicode White_Space: the six ASCII characters, and also
  // no-break space, em space, ideographic space, next line and line separator.
  for (const char* blank : {"", " ", " \t\r\n\v\f ", "\u00a0\u2003\u3000\u0085\u2028"}) {
    auto r = full_text("body_text", blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PredicateError::empty_text);
  }
  // The text check comes before the field check.
  EXPECT_EQ(full_text("", "  ").error(), PredicateError::empty_text);
  EXPECT_EQ(full_text("", "x").error(), PredicateError::invalid_field);

  auto r = full_text("body_text", "  disk full \n");
  ASSERT_TRUE(r.has_value());
  const auto& c = r->expression.comparison();
  EXPECT_EQ(c.field(), "body_text");
  EXPECT_EQ(c.operator_(), 9);
  ASSERT_EQ(c.values_json_size(), 1);
  // Trimming only decides whether the text is blank. The stored value keeps the leading and
  // trailing spaces and the line feed, which appears escaped.
  EXPECT_EQ(c.values_json(0), "\"  disk full \\n\"");
  // Zero-width space is not White_Space.
  EXPECT_TRUE(full_text("body_text", "\u200b").has_value());
}

TEST(OneOf, Membership) {
  EXPECT_EQ(one_of("f", {}).error(), PredicateError::empty_membership);
  // Here the field check comes first, the reverse of full_text, where the text is checked before
  // the field.
  EXPECT_EQ(one_of("", {}).error(), PredicateError::invalid_field);
  // Values of different types may share one list; each is encoded on its own and keeps its
  // position.
  auto r = one_of("f", {PredicateScalar::text("a"), PredicateScalar::int64(2)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->expression.comparison().operator_(), 1);
  ASSERT_EQ(r->expression.comparison().values_json_size(), 2);
  EXPECT_EQ(r->expression.comparison().values_json(0), "\"a\"");
  EXPECT_EQ(r->expression.comparison().values_json(1), "2");
}

// Dereferences the result unchecked, so the field passed in must be valid: non-empty and without
// NUL.
CheckedPredicate leaf(const char* field = "f") {
  return *compare(field, v1::COMPARISON_OPERATOR_EQUAL, PredicateScalar::int64(1));
}

TEST(Combine, EmptyLists) {
  EXPECT_EQ(all({}).error(), PredicateError::empty_conjunction);
  EXPECT_EQ(any({}).error(), PredicateError::empty_disjunction);
}

// The parent adds one level to its deepest child and one node to the children's sum, giving 2 and
// 2. It is not collapsed into its only child.
TEST(Combine, SingleChildKeptAsNode) {
  auto r = any({leaf()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->depth, 2u);
  EXPECT_EQ(r->nodes, 2u);
  ASSERT_TRUE(r->expression.has_any());
  EXPECT_EQ(r->expression.any().predicates_size(), 1);
}

TEST(Combine, DepthLimit) {
  CheckedPredicate p = leaf();
  // The leaf starts at depth 1 and each round adds one, so 31 rounds reach 32, the deepest
  // allowed. The any below would make 33. The node count is only 32 by then, far from its own
  // limit, so depth alone causes the failure.
  for (int i = 0; i < 31; ++i) {
    auto r = all({std::move(p)});
    ASSERT_TRUE(r.has_value()) << i;
    p = *std::move(r);
  }
  EXPECT_EQ(p.depth, 32u);
  EXPECT_EQ(p.nodes, 32u);
  auto r = any({std::move(p)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PredicateError::expression_too_deep);
}

TEST(Combine, NodeLimit) {
  // 255 leaves plus the joining node make exactly 256. One more leaf makes 257 and fails. The list
  // is passed without a move because it is extended and used again.
  std::vector<CheckedPredicate> leaves(255, leaf());
  auto ok = all(leaves);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->nodes, 256u);
  EXPECT_EQ(ok->depth, 2u);
  leaves.push_back(leaf());
  auto too_many = all(leaves);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), PredicateError::too_many_expression_nodes);
}

TEST(Combine, NodeCountOverflow) {
  CheckedPredicate big = leaf();
  // Adding the parent node to this count would wrap to 0 in 32 bits, which would pass a plain
  // comparison with 256. The wrap has to be detected and reported as too many nodes.
  big.nodes = std::numeric_limits<std::uint32_t>::max();
  auto r = all({big});
  EXPECT_EQ(r.error(), PredicateError::too_many_expression_nodes);
  // Overflow is checked before depth.
  big.depth = 40;
  EXPECT_EQ(all({big}).error(), PredicateError::too_many_expression_nodes);
  // 301 nodes and depth 41 break both limits without wrapping, and depth is reported. The order is
  // therefore overflow, depth, node count.
  big.nodes = 300;
  EXPECT_EQ(all({big}).error(), PredicateError::expression_too_deep);
}

TEST(Combine, WorkedExample) {
  // A window of 60000 ms, one minute: the start is included by greater-or-equal and the end
  // excluded by less-than.
  const std::int64_t S = 1700000000000, E = 1700000060000;
  std::vector<CheckedPredicate> leaves;
  leaves.push_back(*compare("timestamp_ms", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                            PredicateScalar::int64(S)));
  leaves.push_back(*compare("timestamp_ms", v1::COMPARISON_OPERATOR_LESS, PredicateScalar::int64(E)));
  leaves.push_back(*full_text("body_text", "disk full"));
  leaves.push_back(*compare("severity_number", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                            PredicateScalar::int64(9)));
  for (const auto& l : leaves) {
    EXPECT_EQ(l.depth, 1u);
    EXPECT_EQ(l.nodes, 1u);
  }
  auto r = all(std::move(leaves));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->depth, 2u);
  // Four leaves and the node that joins them.
  EXPECT_EQ(r->nodes, 5u);
  const auto& list = r->expression.all().predicates();
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[0].comparison().field(), "timestamp_ms");
  EXPECT_EQ(list[0].comparison().operator_(), 7);
  EXPECT_EQ(list[0].comparison().values_json(0), "1700000000000");
  EXPECT_EQ(list[1].comparison().operator_(), 4);
  EXPECT_EQ(list[1].comparison().values_json(0), "1700000060000");
  EXPECT_EQ(list[2].comparison().field(), "body_text");
  EXPECT_EQ(list[2].comparison().operator_(), 9);
  EXPECT_EQ(list[2].comparison().values_json(0), "\"disk full\"");
  EXPECT_EQ(list[3].comparison().field(), "severity_number");
  EXPECT_EQ(list[3].comparison().values_json(0), "9");

  // On the wire: IndexPredicate{all(2): PredicateList{predicates(1) x4}}.
  const std::string wire = r->expression.SerializeAsString();
  ASSERT_GE(wire.size(), 2u);
  // The first byte is the field key: number 2 with wire type 2 (length-delimited) gives 18.
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), (2 << 3) | 2);
}

}  // namespace
}  // namespace lumo::zemtra

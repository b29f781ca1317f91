/*
 * Compiles predicate trees from the wire and evaluates them against index entries.
 * compile_predicate recurses through the logical nodes and gives each comparison to
 * compile_comparison, which checks field, operator and values. matches walks the result without
 * checking again, so it relies on a negation having a child and on full text having either tokens
 * or a phrase. Words are cut by word_byte and folded by lower on both sides; changing just one
 * side would stop words from matching.
 */
#include "emulator/predicate.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "emulator/engine.h"

namespace lumo::emulator {
namespace {

bool word_byte(unsigned char c) {
  // Bytes from 0x80 up belong to words, which keeps multi-byte UTF-8 characters whole; lower
  // leaves them alone, so only ASCII letters match without regard to case.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '_';
}
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

}  // namespace

// "GET /api_v1" gives "get" and "api_v1": the underscore is part of a word, the space and slash
// are not.
std::vector<std::string> text_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : text) {
    if (word_byte(c)) {
      cur.push_back(static_cast<char>(lower(c)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before the next word.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

namespace eval {
namespace {

using zemtra::v1::IndexPredicate;

constexpr int kMaxPredicateDepth = 64;

// Full-text operands are split into words once here; text made only of punctuation matches as
// a plain substring.
lumo::expected<void, StoreError> compile_full_text(Pred& out, FieldKind kind) {
  if (kind != FieldKind::full_text)
    return lumo::unexpected(bad_predicate("field is not full-text indexed")
                                .with_field(out.field, "not full-text searchable"));
  if (!out.values[0].is_string())
    return lumo::unexpected(bad_predicate("full-text value must be a string").with_field(out.field, "not a string"));
  const std::string& t = out.values[0].as_string();
  out.tokens = text_tokens(t);
  if (out.tokens.empty()) {
    // Operand " -> " has no words and becomes the phrase "->"; whitespace alone would leave
    // nothing to look for and is refused.
    std::size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
    if (a == std::string::npos)
      return lumo::unexpected(bad_predicate("full-text value is blank").with_field(out.field, "blank"));
    out.phrase = t.substr(a, b - a + 1);
  }
  return {};
}

lumo::expected<Pred, StoreError> compile_comparison(const zemtra::v1::PredicateComparison& c, IndexId index) {
  Pred out;
  out.field = c.field();
  out.op = static_cast<Op>(c.operator_());
  if (out.field.empty()) return lumo::unexpected(bad_predicate("comparison field is empty"));
  auto kind = known_field(index, out.field, "predicate");
  if (!kind) return lumo::unexpected(kind.error());
  if (!is_named(out.op))
    return lumo::unexpected(bad_predicate("unsupported comparison operator " + wire_number(out.op))
                                .with_field(out.field, "operator not supported"));
  if (c.values_json_size() == 0)
    return lumo::unexpected(bad_predicate("comparison has no value").with_field(out.field, "no value"));
  // Several values are accepted only for equality, where matches takes them as alternatives: equal
  // to one of them is enough. The limit also lets compile_full_text read just values[0].
  if (out.op != Op::equal && c.values_json_size() != 1)
    return lumo::unexpected(bad_predicate("this operator takes exactly one value")
                                .with_field(out.field, "too many values"));
  for (const auto& bytes : c.values_json()) {
    auto v = parse_operand(bytes, out.field);
    if (!v) return lumo::unexpected(v.error());
    out.values.push_back(std::move(*v));
  }
  if (out.op == Op::full_text) {
    if (auto ok = compile_full_text(out, *kind); !ok) return lumo::unexpected(ok.error());
  }
  return out;
}

// One pass over the text, word by word, without copying it: records can be large and a query
// visits every one of them.
bool full_text_match(const Pred& p, const Json& v) {
  if (!v.is_string()) return false;
  const std::string& text = v.as_string();
  if (p.tokens.empty()) return text.find(p.phrase) != std::string::npos;
  std::vector<bool> found(p.tokens.size(), false);
  std::size_t missing = p.tokens.size();
  std::size_t i = 0;
  while (i < text.size() && missing > 0) {
    while (i < text.size() && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
    // Only separators were left, so there is no word to compare.
    if (i == start) break;
    // The loop goes on after a hit: for the query "error error" one word in the text has to mark
    // both tokens, or a text holding it once would fail.
    for (std::size_t t = 0; t < p.tokens.size(); ++t) {
      const std::string& tok = p.tokens[t];
      if (found[t] || tok.size() != i - start) continue;
      bool same = true;
      for (std::size_t k = 0; k < tok.size() && same; ++k)
        same = lower(static_cast<unsigned char>(text[start + k])) == static_cast<unsigned char>(tok[k]);
      if (same) {
        found[t] = true;
        --missing;
      }
    }
  }
  return missing == 0;
}

}  // namespace

lumo::expected<Pred, StoreError> compile_predicate(const IndexPredicate& p, IndexId index, int depth) {
  // The top level counts as 1, so 64 levels pass and a 65th is refused, which bounds the recursion
  // here and in matches.
  if (depth > kMaxPredicateDepth)
    return lumo::unexpected(bad_predicate("predicate nests too deeply")
                                .with_limit("predicate_depth", static_cast<std::uint64_t>(depth), kMaxPredicateDepth));
  Pred out;
  switch (p.node_case()) {
    case IndexPredicate::kComparison: return compile_comparison(p.comparison(), index);
    case IndexPredicate::kAll:
    case IndexPredicate::kAny: {
      out.kind = p.node_case() == IndexPredicate::kAll ? Pred::Kind::all : Pred::Kind::any;
      const auto& list = p.node_case() == IndexPredicate::kAll ? p.all() : p.any();
      // An empty list compiles: as all it then matches every entry, as any it matches none.
      for (const auto& child : list.predicates()) {
        auto c = compile_predicate(child, index, depth + 1);
        if (!c) return c;
        out.children.push_back(std::move(*c));
      }
      return out;
    }
    case IndexPredicate::kNegation: {
      out.kind = Pred::Kind::negation;
      if (!p.negation().has_predicate()) return lumo::unexpected(bad_predicate("negation has no predicate"));
      auto c = compile_predicate(p.negation().predicate(), index, depth + 1);
      if (!c) return c;
      out.children.push_back(std::move(*c));
      return out;
    }
    case IndexPredicate::NODE_NOT_SET: break;
  }
  return lumo::unexpected(bad_predicate("predicate has no variant"));
}

bool matches(const Pred& p, const IndexEntry& e) {
  switch (p.kind) {
    case Pred::Kind::compare: {
      const Json* v = e.field(p.field);
      // A missing field fails every operator, so a negated comparison is true for records that
      // lack the field.
      if (!v) return false;
      if (p.op == Op::full_text) return full_text_match(p, *v);
      for (const auto& operand : p.values)
        if (compare_op(p.op, *v, operand)) return true;
      return false;
    }
    case Pred::Kind::all:
      for (const auto& c : p.children)
        if (!matches(c, e)) return false;
      return true;
    case Pred::Kind::any:
      for (const auto& c : p.children)
        if (matches(c, e)) return true;
      return false;
    case Pred::Kind::negation: return !matches(p.children[0], e);
  }
  return false;
}

}  // namespace eval
}  // namespace lumo::emulator

/*
 * Answers one index query over the records a reader exposes. evaluate_query first compiles the
 * whole request into checked structures, so a refusal comes before any record is read, and the
 * later steps rely on those checks instead of repeating them. It then groups the records of keyed
 * sources, filters the owner's records into one matched list, and fills the page, the facets and
 * the aggregations from that list. Matched lists, groups and sort rows hold raw pointers to the
 * reader's entries, so those entries must stay alive until the response is built.
 */
#include "emulator/engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "emulator/fnv.h"

namespace lumo::emulator {
namespace {

using zemtra::v1::IndexAggregation;
using zemtra::v1::IndexAggregationResult;
using zemtra::v1::IndexGroupValue;
using zemtra::v1::IndexPredicate;
using zemtra::v1::QueryIndexRequest;
using zemtra::v1::QueryIndexResponse;
using Docs = std::vector<const IndexEntry*>;

// Depth counts from 1 at the root, so 64 nested levels pass and the 65th is refused. The limit
// also bounds the recursion of matches, which walks the compiled tree without a check of its own.
constexpr int kMaxPredicateDepth = 64;
// Bounds compile_agg directly, and through it the recursion of run_aggs over nested buckets.
constexpr int kMaxAggregationDepth = 16;

// The comparison operators and metric functions the store evaluates, by their wire numbers. A
// value read off the wire may be any number; the compile steps refuse those not named here.
enum class Op : std::int32_t { equal = 1, less = 4, greater = 6, greater_or_equal = 7, full_text = 9 };
enum class Fn : std::int32_t { count = 0, sum = 2, min = 3, max = 4, mean = 5, top_values = 8 };

// Whether `op` / `fn` is one of the above: a number read off the wire may name none of them.
bool is_named(Op op) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when an operator is added. Unknown numbers fall out of the switch to the final return.
  switch (op) {
    case Op::equal:
    case Op::less:
    case Op::greater:
    case Op::greater_or_equal:
    case Op::full_text: return true;
  }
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

// The wire number of an operator or function, as refusals name it.
template <class E>
std::string wire_number(E e) {
  return std::to_string(std::to_underlying(e));
}

StoreError bad_predicate(std::string message) {
  return StoreError::invalid(StoreCode::invalid_predicate, "invalid_predicate", std::move(message));
}

// `field` only labels the refusal. It can be empty, as for the fallback of a count that names no
// field.
lumo::expected<Json, StoreError> parse_operand(std::string_view bytes, const std::string& field) {
  auto v = parse_json(bytes);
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

// `use` goes into the message only, to tell which part of the request named the unknown field.
lumo::expected<FieldKind, StoreError> known_field(IndexId index, const std::string& field, const char* use) {
  auto kind = field_kind(index, field);
  if (!kind)
    return lumo::unexpected(StoreError::invalid(StoreCode::unknown_field, "unknown_field",
                                                std::string("unknown ") + use + " field for index " +
                                                    std::string(index_name(index)))
                                .with_field(field, "not a field of this index"));
  return *kind;
}

// Numbers compare with numbers, strings with strings, booleans with booleans; anything else
// never satisfies an ordering.
bool same_family(const Json& a, const Json& b) {
  // Tested before the kinds are compared, because numbers may be stored as different kinds: an
  // integer 3 and a double 3.5 must still be ordered.
  if (a.is_number() && b.is_number()) return true;
  return a.kind() == b.kind() && a.is_scalar();
}

// A value of another family fails every ordering: the string "5" is neither less than, greater
// than nor at least 3. A negation around such a comparison therefore accepts the record. Equality
// is left to json_equal and skips the family test.
bool compare_op(Op op, const Json& lhs, const Json& rhs) {
  if (op == Op::equal) return json_equal(lhs, rhs);
  if (!same_family(lhs, rhs)) return false;
  auto c = compare_json(lhs, rhs);
  switch (op) {
    case Op::less: return c < 0;
    case Op::greater: return c > 0;
    case Op::greater_or_equal: return c >= 0;
    case Op::equal:
    case Op::full_text: break;
  }
  return false;
}

// ---- predicates ------------------------------------------------------------------------

struct Pred {
  // The kind decides which members count. A comparison uses field, op and values, plus tokens or
  // phrase for full text; the other kinds use only children. A negation has exactly one child,
  // which matches reads without looking at the size.
  enum class Kind { compare, all, any, negation } kind = Kind::compare;
  std::string field;
  Op op = Op::equal;
  std::vector<Json> values;
  std::vector<std::string> tokens;  // full-text query tokens
  std::string phrase;               // full-text query without word characters
  std::vector<Pred> children;
};

// Full-text operands are split into words once here; text made only of punctuation matches as
// a plain substring.
lumo::expected<void, StoreError> compile_full_text(Pred& out, FieldKind kind) {
  if (kind != FieldKind::full_text)
    return lumo::unexpected(bad_predicate("field is not full-text indexed")
                                .with_field(out.field, "not full-text searchable"));
  // Reading values[0] is sound because compile_comparison has already required exactly one value
  // for every operator but equality.
  if (!out.values[0].is_string())
    return lumo::unexpected(bad_predicate("full-text value must be a string").with_field(out.field, "not a string"));
  const std::string& t = out.values[0].as_string();
  out.tokens = text_tokens(t);
  if (out.tokens.empty()) {
    // Cuts the surrounding blanks off the phrase: for " -- " a is 1 and b is 2, which leaves "--".
    // A blank operand is refused because an empty phrase would be found in every text.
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
  // Only equality takes a list, and matches reads it as a choice: equal with 200 and 404 accepts a
  // record that has either.
  if (out.op != Op::equal && c.values_json_size() != 1)
    return lumo::unexpected(bad_predicate("this operator takes exactly one value")
                                .with_field(out.field, "too many values"));
  for (const auto& bytes : c.values_json()) {
    auto v = parse_operand(bytes, out.field);
    if (!v) return lumo::unexpected(v.error());
    out.values.push_back(std::move(*v));
  }
  // Comes after the operands are parsed, since the words are taken from the parsed string and not
  // from the raw JSON bytes.
  if (out.op == Op::full_text) {
    if (auto ok = compile_full_text(out, *kind); !ok) return lumo::unexpected(ok.error());
  }
  return out;
}

lumo::expected<Pred, StoreError> compile_predicate(const IndexPredicate& p, IndexId index, int depth) {
  if (depth > kMaxPredicateDepth)
    return lumo::unexpected(bad_predicate("predicate nests too deeply")
                                .with_limit("predicate_depth", static_cast<std::uint64_t>(depth), kMaxPredicateDepth));
  Pred out;
  switch (p.node_case()) {
    case IndexPredicate::kComparison: return compile_comparison(p.comparison(), index);
    case IndexPredicate::kAll:
    case IndexPredicate::kAny: {
      // Both variants hold the same list type, so one branch compiles either and only the kind
      // differs. The first child that fails ends the work, and its error becomes the error of the
      // whole predicate.
      out.kind = p.node_case() == IndexPredicate::kAll ? Pred::Kind::all : Pred::Kind::any;
      const auto& list = p.node_case() == IndexPredicate::kAll ? p.all() : p.any();
      for (const auto& child : list.predicates()) {
        auto c = compile_predicate(child, index, depth + 1);
        if (!c) return c;
        out.children.push_back(std::move(*c));
      }
      return out;
    }
    case IndexPredicate::kNegation: {
      out.kind = Pred::Kind::negation;
      // An unset submessage reads as an empty default in protobuf, so without this test the
      // refusal would speak of a missing variant and not of the negation.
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

// Bytes from 0x80 up count as word bytes, so multi-byte UTF-8 characters are not torn apart. The
// test does not depend on the locale, and text_tokens uses it too, which keeps query and record
// text split alike.
bool word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '_';
}
// Folds ASCII letters only; accented letters match just in the case they were written in.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// One pass over the text, word by word, without copying it: records can be large and a query
// visits every one of them.
bool full_text_match(const Pred& p, const Json& v) {
  if (!v.is_string()) return false;
  const std::string& text = v.as_string();
  // No tokens means the operand had no word characters, so there is no case to fold and a plain
  // search is enough.
  if (p.tokens.empty()) return text.find(p.phrase) != std::string::npos;
  // Each query token is ticked off once, whatever the order or distance of the words: "disk full"
  // matches "Full: the disk". A token that occurs twice in the query has two slots, and one word
  // of the text ticks both, because the loop over tokens does not stop at a hit.
  std::vector<bool> found(p.tokens.size(), false);
  std::size_t missing = p.tokens.size();
  std::size_t i = 0;
  while (i < text.size() && missing > 0) {
    while (i < text.size() && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) ++i;
    // Only separators were left, so there is no further word to compare.
    if (i == start) break;
    for (std::size_t t = 0; t < p.tokens.size(); ++t) {
      const std::string& tok = p.tokens[t];
      // Whole words are compared, so the token "err" (3 bytes) does not match "error" (5 bytes).
      // The cheap length test comes first and spares most byte comparisons. Tokens were lowercased
      // when compiled, which is why only the text side is folded below.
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

bool matches(const Pred& p, const IndexEntry& e) {
  switch (p.kind) {
    case Pred::Kind::compare: {
      const Json* v = e.field(p.field);
      // A missing field fails the comparison, and a negation turns that around: "not status equal
      // 200" also accepts records that have no status.
      if (!v) return false;
      if (p.op == Op::full_text) return full_text_match(p, *v);
      for (const auto& operand : p.values)
        if (compare_op(p.op, *v, operand)) return true;
      return false;
    }
    // An `all` without children accepts every record, while an `any` without children accepts
    // none.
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

// ---- metric functions --------------------------------------------------------------------

struct MetricValue {
  // Left empty when nothing could be computed, which is different from a zero. `top` is filled for
  // top_values only, and `contributing` counts the records behind the result.
  std::optional<Json> value;
  std::uint64_t contributing = 0;
  std::vector<std::pair<Json, std::uint64_t>> top;
};

std::vector<std::pair<Json, std::uint64_t>> value_counts(const Docs& docs, const std::string& field) {
  std::map<std::string, std::pair<Json, std::uint64_t>> counts;
  for (const IndexEntry* d : docs) {
    if (const Json* v = d->field(field)) {
      // Values are merged by their canonical text. The first record with a given text stores the
      // value with a count of 0, and the next line then counts that record and all later ones
      // alike. Records without the field are not counted. Values 500, 200, 200 give 200 twice,
      // then 500 once.
      auto [it, fresh] = counts.try_emplace(canonical_json(*v), *v, 0);
      ++it->second.second;
    }
  }
  std::vector<std::pair<Json, std::uint64_t>> out;
  out.reserve(counts.size());
  for (auto& [k, vc] : counts) out.push_back(std::move(vc));
  // Most frequent first; equal counts in value order, so answers are stable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return compare_json(a.first, b.first) < 0;
  });
  return out;
}

// The exact value of an int64 or uint64.
__int128 wide_integer(const Json& v) {
  // The argument must be an integer. 128 bits hold both the negative int64 values and the upper
  // half of uint64, so the two can be mixed in one sum.
  return v.kind() == Json::Kind::int64 ? __int128(v.as_int()) : __int128(v.as_uint());
}

// A sum of integers stays an integer while it fits int64 or uint64.
std::optional<Json> exact_sum(const std::vector<const Json*>& values) {
  __int128 sum = 0;
  for (const Json* v : values) {
    if (__builtin_add_overflow(sum, wide_integer(*v), &sum)) return std::nullopt;
  }
  // The signed form is preferred. 9223372036854775807 + 1 no longer fits int64 and becomes an
  // unsigned integer; a sum that fits neither returns nothing, and sum_or_mean goes on in floating
  // point.
  if (sum >= INT64_MIN && sum <= INT64_MAX) return Json::integer(static_cast<std::int64_t>(sum));
  if (sum > 0 && sum <= static_cast<__int128>(UINT64_MAX))
    return Json::unsigned_integer(static_cast<std::uint64_t>(sum));
  return std::nullopt;
}

// Sum or mean of non-empty numbers; nothing when the result is not finite, which JSON cannot carry.
std::optional<Json> sum_or_mean(Fn function, const std::vector<const Json*>& values) {
  bool all_int = std::all_of(values.begin(), values.end(), [](const Json* v) { return v->is_integer(); });
  if (function == Fn::sum && all_int) {
    if (auto sum = exact_sum(values)) return sum;
  }
  // Reached by every mean, even of integers (1 and 2 give 1.5), by sums with a fraction among the
  // values, and by integer sums too large for exact_sum.
  long double sum = 0;
  for (const Json* v : values) {
    sum += v->is_integer() ? static_cast<long double>(wide_integer(*v))
                           : static_cast<long double>(v->as_double_exact());
  }
  double result = function == Fn::sum ? static_cast<double>(sum)
                                   : static_cast<double>(sum / static_cast<long double>(values.size()));
  // Tested after narrowing to double, because a long double sum can be finite and still overflow
  // double.
  if (!std::isfinite(result)) return std::nullopt;
  return Json::number(result);
}

// A count yields a value even for no records, namely 0. Sum, min, max and mean leave the value
// empty when no number is found, and group_value takes that as the sign to use the fallback. The
// function must have passed the compile checks.
MetricValue compute_metric(Fn function, const std::string& field, std::uint32_t parameter, const Docs& docs) {
  MetricValue out;
  if (function == Fn::count) {
    if (field.empty()) {
      out.contributing = docs.size();
    } else {
      for (const IndexEntry* d : docs) out.contributing += d->field(field) != nullptr;
    }
    out.value = Json::unsigned_integer(out.contributing);
    return out;
  }
  if (function == Fn::top_values) {
    auto counts = value_counts(docs, field);
    // Summed before the list is cut, so it also covers values that are not returned: counts 5, 3
    // and 1 with parameter 2 give 9 and two top values.
    for (const auto& [v, n] : counts) out.contributing += n;
    if (counts.size() > parameter) counts.resize(parameter);
    out.top = std::move(counts);
    return out;
  }
  std::vector<const Json*> values;
  // Values that are not numbers are passed over, so one stray string does not spoil the metric.
  for (const IndexEntry* d : docs)
    if (const Json* v = d->field(field); v && v->is_number()) values.push_back(v);
  if (values.empty()) return out;
  out.contributing = values.size();
  switch (function) {
    case Fn::min:
    case Fn::max: {
      const Json* best = values[0];
      for (const Json* v : values) {
        auto c = compare_json(*v, *best);
        // The strict comparison keeps the first of several equal values.
        if (function == Fn::min ? c < 0 : c > 0) best = v;
      }
      out.value = *best;
      return out;
    }
    case Fn::sum:
    case Fn::mean:
      out.value = sum_or_mean(function, values);
      // No value could be formed, so no record contributed to one.
      if (!out.value) out.contributing = 0;
      return out;
    case Fn::count:
    case Fn::top_values: break;
  }
  return out;
}

// ---- keyed filters -----------------------------------------------------------------------

struct GroupValueSpec {
  // Kept as it came, so that add_hit can echo the request's own description next to the computed
  // value.
  IndexGroupValue proto;
  // An index and not a pointer, so it stays right when the filter that owns the sources is copied
  // or moved.
  std::size_t source = 0;  // position in the filter's sources
  Fn operation = Fn::count;
  std::string field;
  std::optional<Json> fallback;
};

struct KeyedSource {
  std::string input;
  IndexId index;
  std::string key_field;
  std::optional<Pred> filter;
  // Empty after compiling; group_keyed_sources fills it before any record is tested.
  std::unordered_map<std::string, Docs> groups;  // canonical key -> matching records
};

struct KeyedFilter {
  std::string name;
  std::string key_field;
  std::vector<KeyedSource> sources;
  GroupValueSpec value;
  Op op = Op::equal;
  // After compile_keyed exactly one of operand and operand_value is set: a constant, or a second
  // value computed from a source's group.
  std::optional<Json> operand;
  std::optional<GroupValueSpec> operand_value;
};

StoreError bad_keyed(std::string message) {
  return StoreError::invalid(StoreCode::invalid_keyed_filter, "invalid_keyed_filter", std::move(message));
}

lumo::expected<GroupValueSpec, StoreError> compile_group_value(const IndexGroupValue& v, const KeyedFilter& f) {
  GroupValueSpec spec;
  spec.proto = v;
  // The filter's sources must be compiled before this runs, since the input name is resolved
  // against them. If two sources share a name, the first is taken.
  auto it = std::find_if(f.sources.begin(), f.sources.end(), [&](const KeyedSource& s) { return s.input == v.input(); });
  if (it == f.sources.end())
    return lumo::unexpected(bad_keyed("group value names an unknown input").with_field(v.input(), "no such input"));
  spec.source = static_cast<std::size_t>(it - f.sources.begin());
  spec.operation = static_cast<Fn>(v.operation());
  spec.field = v.field();
  // top_values is refused because it yields a list, while a condition compares single values.
  if (!is_named(spec.operation) || spec.operation == Fn::top_values)
    return lumo::unexpected(bad_keyed("unsupported group value operation " + wire_number(spec.operation)));
  // Only a count may do without a field; it then counts whole records. The field is looked up in
  // the source's index, which need not be the queried one.
  if (spec.operation != Fn::count || !spec.field.empty()) {
    auto kind = known_field(it->index, spec.field, "group value");
    if (!kind) return lumo::unexpected(kind.error());
  }
  if (v.has_missing_fallback_json()) {
    auto fb = parse_operand(v.missing_fallback_json(), spec.field);
    if (!fb) return lumo::unexpected(fb.error());
    spec.fallback = *fb;
  }
  return spec;
}

// A key without records is evaluated over an empty list and not sent straight to the fallback. A
// count is then 0 even if a fallback is given, while a mean has no value and takes the fallback.
// The parameter 0 is of no effect, because only top_values reads it.
std::optional<Json> group_value(const GroupValueSpec& spec, const KeyedFilter& f, const std::string& key) {
  static const Docs empty;
  const auto& groups = f.sources[spec.source].groups;
  auto it = groups.find(key);
  const Docs& docs = it == groups.end() ? empty : it->second;
  MetricValue m = compute_metric(spec.operation, spec.field, 0, docs);
  if (m.value) return m.value;
  return spec.fallback;
}

// A keyed filter joins two sets of records: a record of the queried index passes when a value
// computed over the source records that share its key meets the condition. Its own key field is
// checked against the queried index, each source's key field and filter against that source's
// index. The sources come first because the condition refers to them by input name.
lumo::expected<KeyedFilter, StoreError> compile_keyed(const zemtra::v1::IndexKeyedFilter& k, IndexId index) {
  KeyedFilter f;
  f.name = k.name();
  f.key_field = k.key_field();
  if (auto kind = known_field(index, f.key_field, "keyed filter key"); !kind) return lumo::unexpected(kind.error());
  if (k.sources_size() == 0) return lumo::unexpected(bad_keyed("keyed filter has no source"));
  for (const auto& s : k.sources()) {
    KeyedSource src;
    src.input = s.input();
    auto idx = known_index(s.index());
    if (!idx) return lumo::unexpected(idx.error());
    src.index = *idx;
    src.key_field = s.key_field();
    if (auto kind = known_field(src.index, src.key_field, "keyed source key"); !kind)
      return lumo::unexpected(kind.error());
    if (s.has_filter()) {
      auto p = compile_predicate(s.filter(), src.index, 1);
      if (!p) return lumo::unexpected(p.error());
      src.filter = std::move(*p);
    }
    f.sources.push_back(std::move(src));
  }
  if (!k.has_condition()) return lumo::unexpected(bad_keyed("keyed filter has no condition"));
  const auto& cond = k.condition();
  auto value = compile_group_value(cond.value(), f);
  if (!value) return lumo::unexpected(value.error());
  f.value = std::move(*value);
  f.op = static_cast<Op>(cond.operator_());
  // Full text is refused here because it needs the split tokens that only a Pred carries;
  // compare_op answers false for it.
  if (!is_named(f.op) || f.op == Op::full_text)
    return lumo::unexpected(bad_keyed("unsupported condition operator " + wire_number(f.op)));
  switch (cond.operand_case()) {
    case zemtra::v1::IndexGroupCondition::kOperandJson: {
      auto v = parse_operand(cond.operand_json(), f.key_field);
      if (!v) return lumo::unexpected(v.error());
      f.operand = *v;
      break;
    }
    case zemtra::v1::IndexGroupCondition::kOperandValue: {
      auto v = compile_group_value(cond.operand_value(), f);
      if (!v) return lumo::unexpected(v.error());
      f.operand_value = std::move(*v);
      break;
    }
    default: return lumo::unexpected(bad_keyed("keyed filter condition has no operand"));
  }
  return f;
}

// ---- aggregations ------------------------------------------------------------------------

struct Agg {
  // A terms grouping uses fields and size, a histogram uses field, interval and offset, and a
  // metric uses field, function and parameter. Only the two bucket kinds can have subs.
  enum class Kind { terms, histogram, metric } kind = Kind::metric;
  std::string name;
  std::vector<std::string> fields;
  std::uint32_t size = 0;
  std::string field;
  std::int64_t interval = 0;
  std::int64_t offset = 0;
  Fn function = Fn::count;
  std::uint32_t parameter = 0;
  std::vector<Agg> subs;
};

StoreError bad_aggregation(const std::string& name, std::string message) {
  return StoreError::invalid(StoreCode::invalid_aggregation, "invalid_aggregation", std::move(message))
      .with_field(name, "aggregation");
}

// The whole text must be one int64: "60" is read as 60, while "60s" stops before the end and is
// refused. Empty text, a leading plus or blank, and numbers out of range give nothing as well.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

lumo::expected<void, StoreError> compile_metric(const zemtra::v1::IndexMetricAggregation& m, IndexId index, Agg& out) {
  out.kind = Agg::Kind::metric;
  out.function = static_cast<Fn>(m.function());
  out.field = m.field();
  out.parameter = m.parameter();
  if (!is_named(out.function))
    return lumo::unexpected(bad_aggregation(out.name, "unsupported metric function " + wire_number(out.function)));
  if (out.function != Fn::count && out.field.empty())
    return lumo::unexpected(bad_aggregation(out.name, "metric function needs a field"));
  if (!out.field.empty()) {
    auto kind = known_field(index, out.field, "aggregation");
    if (!kind) return lumo::unexpected(kind.error());
    bool numeric = *kind == FieldKind::integer || *kind == FieldKind::number;
    // Relies on sum, min, max and mean holding the consecutive numbers 2 to 5. count and
    // top_values work on fields of any kind.
    if (out.function >= Fn::sum && out.function <= Fn::mean && !numeric)
      return lumo::unexpected(bad_aggregation(out.name, "metric function needs a numeric field"));
  }
  // Zero stands for the default; taken literally, it would cut the list of top values to nothing.
  if (out.function == Fn::top_values && out.parameter == 0) out.parameter = kDefaultBucketCount;
  return {};
}

lumo::expected<void, StoreError> compile_histogram(const zemtra::v1::IndexHistogramGrouping& h, IndexId index,
                                                   Agg& out) {
  out.kind = Agg::Kind::histogram;
  out.field = h.field();
  auto kind = known_field(index, out.field, "histogram");
  if (!kind) return lumo::unexpected(kind.error());
  if (*kind != FieldKind::integer && *kind != FieldKind::number)
    return lumo::unexpected(bad_aggregation(out.name, "histogram field is not numeric"));
  auto interval = parse_decimal(h.interval());
  // fill_histogram divides by the interval, so zero must not get through.
  if (!interval || *interval <= 0)
    return lumo::unexpected(bad_aggregation(out.name, "histogram interval must be a positive integer"));
  // An absent offset means 0, but one that is present and malformed is refused and not ignored.
  auto offset = h.offset().empty() ? std::optional<std::int64_t>(0) : parse_decimal(h.offset());
  if (!offset) return lumo::unexpected(bad_aggregation(out.name, "histogram offset must be an integer"));
  out.interval = *interval;
  out.offset = *offset;
  return {};
}

lumo::expected<void, StoreError> compile_grouping(const zemtra::v1::IndexBucketAggregation& b, IndexId index,
                                                  Agg& out) {
  switch (b.grouping_case()) {
    case zemtra::v1::IndexBucketAggregation::kTerms:
      out.kind = Agg::Kind::terms;
      // Zero stands for the default here too, since fill_terms cuts its list to this size.
      out.size = b.terms().size() ? b.terms().size() : kDefaultBucketCount;
      for (const auto& f : b.terms().fields()) {
        if (auto kind = known_field(index, f, "terms"); !kind) return lumo::unexpected(kind.error());
        out.fields.push_back(f);
      }
      if (out.fields.empty()) return lumo::unexpected(bad_aggregation(out.name, "terms grouping has no field"));
      return {};
    case zemtra::v1::IndexBucketAggregation::kHistogram: return compile_histogram(b.histogram(), index, out);
    case zemtra::v1::IndexBucketAggregation::GROUPING_NOT_SET:
      return lumo::unexpected(bad_aggregation(out.name, "bucket aggregation has no grouping"));
    // A grouping that the schema knows but this code does not evaluate is answered with
    // UNIMPLEMENTED, apart from malformed requests, which count as invalid.
    default:
      return lumo::unexpected(StoreError::make(grpc::StatusCode::UNIMPLEMENTED, StoreCode::unsupported_query,
                                               "unsupported_grouping", "this grouping is not supported")
                                  .with_field(out.name, "aggregation"));
  }
}

lumo::expected<Agg, StoreError> compile_agg(const IndexAggregation& a, IndexId index, int depth) {
  Agg out;
  out.name = a.name();
  if (depth > kMaxAggregationDepth)
    return lumo::unexpected(bad_aggregation(out.name, "aggregations nest too deeply")
                                .with_limit("aggregation_depth", static_cast<std::uint64_t>(depth), kMaxAggregationDepth));
  if (a.kind_case() == IndexAggregation::kMetric) {
    if (auto ok = compile_metric(a.metric(), index, out); !ok) return lumo::unexpected(ok.error());
    return out;
  }
  if (a.kind_case() != IndexAggregation::kBucket)
    return lumo::unexpected(bad_aggregation(out.name, "aggregation has no kind"));
  const auto& b = a.bucket();
  if (auto ok = compile_grouping(b, index, out); !ok) return lumo::unexpected(ok.error());
  // Nested aggregations are checked against the same index, because they later run over subsets of
  // the same records.
  for (const auto& sub : b.aggregations()) {
    auto c = compile_agg(sub, index, depth + 1);
    if (!c) return c;
    out.subs.push_back(std::move(*c));
  }
  return out;
}

// Rounds towards minus infinity, where C++ division rounds towards zero: -7 / 5 is -1 with a
// remainder, the signs differ, and the result becomes -2. Without this, values just below the
// offset would share a bucket with those just above it. b must not be zero.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Declared ahead because fill_terms and fill_histogram call it for nested aggregations while it
// calls them.
void run_aggs(const std::vector<Agg>& aggs, const Docs& docs,
              google::protobuf::RepeatedPtrField<IndexAggregationResult>* out);

void fill_metric(const Agg& a, const Docs& docs, zemtra::v1::IndexAggregationMetricResult* r) {
  MetricValue m = compute_metric(a.function, a.field, a.parameter, docs);
  // Left unset when there is no value, so a caller can tell a sum of nothing from a sum of 0.
  if (m.value) r->set_value_json(canonical_json(*m.value));
  r->set_contributing_count(m.contributing);
  for (const auto& [v, n] : m.top) {
    auto* tv = r->add_top_values();
    tv->set_value_json(canonical_json(v));
    tv->set_document_count(n);
  }
}

void fill_terms(const Agg& a, const Docs& docs, zemtra::v1::IndexAggregationBucketResult* r) {
  struct Group {
    std::vector<Json> key;
    Docs docs;
  };
  std::map<std::string, Group> groups;
  for (const IndexEntry* d : docs) {
    std::vector<Json> key;
    std::string text;
    for (const auto& f : a.fields) {
      const Json* v = d->field(f);
      if (!v) break;  // a record without every grouping field belongs to no bucket
      key.push_back(*v);
      append_canonical_json(text, *v);
      // A raw newline cannot occur inside a JSON string, so it keeps neighbouring values apart:
      // the pair 1 and 23 does not fall together with 12 and 3.
      text.push_back('\n');
    }
    if (key.size() != a.fields.size()) continue;
    auto& g = groups[text];
    // compile_grouping requires at least one field, so an empty key can only mean that this group
    // is new. The first record supplies the key for all that follow.
    if (g.key.empty()) g.key = std::move(key);
    g.docs.push_back(d);
  }
  std::vector<Group*> order;
  // Pointers into the map stay valid while it is unchanged, so sorting them avoids moving the
  // groups' record lists.
  for (auto& [k, g] : groups) order.push_back(&g);
  // The largest groups come first; groups of equal size are ordered by their key values, field by
  // field, so the cut below always keeps the same ones.
  std::stable_sort(order.begin(), order.end(), [](const Group* x, const Group* y) {
    if (x->docs.size() != y->docs.size()) return x->docs.size() > y->docs.size();
    for (std::size_t i = 0; i < x->key.size(); ++i) {
      auto c = compare_json(x->key[i], y->key[i]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  // Cut before the nested aggregations run, so no work goes into groups that are not returned.
  if (order.size() > a.size) order.resize(a.size);
  for (const Group* g : order) {
    auto* e = r->add_entries();
    std::string name;
    for (const auto& k : g->key) {
      std::string text = canonical_json(k);
      if (!name.empty()) name.push_back('|');
      // The name is for reading, the key for exact use: a key of the string api and the number 500
      // gives the name api|500, while the key list holds "api" in quotes and 500. The text is
      // added to the name before it is moved away.
      name += k.is_string() ? k.as_string() : text;
      e->add_key_json(std::move(text));
    }
    e->set_name(std::move(name));
    e->set_document_count(g->docs.size());
    run_aggs(a.subs, g->docs, e->mutable_children());
  }
}

void fill_histogram(const Agg& a, const Docs& docs, zemtra::v1::IndexAggregationBucketResult* r) {
  std::map<std::int64_t, Docs> buckets;
  for (const IndexEntry* d : docs) {
    const Json* v = d->field(a.field);
    if (!v || !v->is_number()) continue;
    __int128 key;
    if (v->is_integer()) {
      // With interval 10 and offset 3, the value 12 gives quotient 0 and bucket 3, 13 gives bucket
      // 13, and -1 gives quotient -1 and bucket -7. The 128-bit arithmetic keeps the subtraction
      // and the multiplication from overflowing.
      key = floor_div(wide_integer(*v) - a.offset, a.interval) * a.interval + a.offset;
    } else {
      long double q = std::floor((static_cast<long double>(v->as_double_exact()) - a.offset) / a.interval);
      // Written as a negation so that NaN is dropped too. The bound lies just under the int64
      // limit, which keeps the cast below defined.
      if (!(std::fabs(q) < 9.2e18L)) continue;
      key = static_cast<__int128>(static_cast<std::int64_t>(q)) * a.interval + a.offset;
    }
    // Buckets are keyed by int64, so a record whose bucket start lies outside is left out:
    // 18446744073709551615 with interval 1 is in no bucket.
    if (key < INT64_MIN || key > INT64_MAX) continue;
    buckets[static_cast<std::int64_t>(key)].push_back(d);
  }
  // The map yields the buckets in ascending order. Only buckets with records exist, so gaps
  // between them are not filled with empty entries.
  for (const auto& [key, members] : buckets) {
    auto* e = r->add_entries();
    e->set_name(std::to_string(key));
    // The decimal text of an integer is already valid JSON, so the same text serves as name and
    // key.
    e->add_key_json(std::to_string(key));
    e->set_document_count(members.size());
    run_aggs(a.subs, members, e->mutable_children());
  }
}

// Appends one result per aggregation, in the order of the request. Nested calls pass only the
// records of their bucket, so an inner metric describes that bucket and not the whole match.
void run_aggs(const std::vector<Agg>& aggs, const Docs& docs,
              google::protobuf::RepeatedPtrField<IndexAggregationResult>* out) {
  for (const Agg& a : aggs) {
    IndexAggregationResult* r = out->Add();
    r->set_name(a.name);
    switch (a.kind) {
      case Agg::Kind::metric: fill_metric(a, docs, r->mutable_metric()); break;
      case Agg::Kind::terms: fill_terms(a, docs, r->mutable_bucket()); break;
      case Agg::Kind::histogram: fill_histogram(a, docs, r->mutable_bucket()); break;
    }
  }
}

// ---- paging ------------------------------------------------------------------------------

std::uint64_t query_digest(const QueryIndexRequest& req) {
  // Ties a page token to its query. The limit is not part of the digest, so a caller may change
  // the page size between pages, but a token used with another owner, index or query is refused.
  std::string s = req.tenant() + '\n' + req.bucket() + '\n' + req.index() + '\n';
  s += req.query().SerializeAsString();
  return fnv1a_64(s);
}

std::string make_page_token(std::uint64_t offset, std::uint64_t digest) {
  char buf[64];
  // An offset of 100 gives zpt1.100. followed by the digest as 16 hex digits, padded with zeros.
  // The longest token has 42 characters, which the buffer holds.
  std::snprintf(buf, sizeof buf, "zpt1.%llu.%016llx", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(digest));
  return buf;
}

lumo::expected<std::uint64_t, StoreError> read_page_token(const std::string& token, std::uint64_t digest) {
  auto invalid = [] {
    return StoreError::invalid(StoreCode::invalid_page_token, "invalid_page_token",
                               "page token is not valid for this query");
  };
  std::string_view t = token;
  if (!t.starts_with("zpt1.")) return lumo::unexpected(invalid());
  t.remove_prefix(5);
  std::size_t dot = t.find('.');
  if (dot == std::string_view::npos) return lumo::unexpected(invalid());
  std::uint64_t offset = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + dot, offset);
  // The number must fill the whole space up to the dot: an empty offset, "10x" and "-1" are
  // refused.
  if (ec != std::errc() || p != t.data() + dot) return lumo::unexpected(invalid());
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(digest));
  // Compared as text and not parsed, so upper-case digits or anything after the digest make the
  // token invalid.
  if (t.substr(dot + 1) != expected) return lumo::unexpected(invalid());
  return offset;
}

// ---- sorting -----------------------------------------------------------------------------

struct SortKey {
  std::string field;
  bool descending = false;
};

// Sort values looked up once per record rather than once per comparison.
struct SortRow {
  // One pointer per sort key, in the same order, and null where the record lacks the field.
  std::vector<const Json*> keys;
  const IndexEntry* entry;
  // Sorting moves the rows and leaves the matched list alone; this leads back to the record's
  // keyed groups.
  std::size_t matched;  // position in the matched list
};

bool sort_before(const std::vector<SortKey>& keys, const SortRow& a, const SortRow& b) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Json* x = a.keys[i];
    const Json* y = b.keys[i];
    // Records without the field come last in either direction.
    if (!x || !y) {
      if (x || y) return x != nullptr;
      // Both lack this field, so the next sort key decides.
      continue;
    }
    auto c = compare_json(*x, *y);
    if (c != 0) return keys[i].descending ? c > 0 : c < 0;
  }
  // The path breaks ties, so the order does not depend on the sort algorithm. Every page is sorted
  // afresh, and over unchanged records the pages neither overlap nor leave gaps.
  return a.entry->address.path < b.entry->address.path;
}

// ---- one request, step by step -----------------------------------------------------------

// A request checked completely, before any record is looked at.
struct CompiledQuery {
  IndexId index = IndexId::logs;
  std::optional<Pred> filter;
  std::vector<SortKey> sort;
  std::vector<KeyedFilter> keyed;
  std::vector<Agg> aggs;
  std::uint64_t digest = 0;
  std::uint64_t offset = 0;  // where the page starts, from the page token
};

lumo::expected<std::vector<SortKey>, StoreError> compile_sort(const zemtra::v1::IndexSearch& search, IndexId index) {
  std::vector<SortKey> sort;
  for (const auto& s : search.sort()) {
    if (auto kind = known_field(index, s.field(), "sort"); !kind) return lumo::unexpected(kind.error());
    const bool descending = s.direction() == zemtra::v1::SORT_DIRECTION_DESCENDING;
    // Any number other than the two named directions is refused and not read as ascending.
    if (!descending && s.direction() != zemtra::v1::SORT_DIRECTION_ASCENDING)
      return lumo::unexpected(StoreError::invalid(StoreCode::invalid_request, "invalid_sort", "unknown sort direction")
                                  .with_field(s.field(), "direction"));
    sort.push_back(SortKey{s.field(), descending});
  }
  return sort;
}

// The checks run in a fixed order, so a request with several faults always reports the same one.
lumo::expected<CompiledQuery, StoreError> compile_query(const QueryIndexRequest& req) {
  CompiledQuery q;
  auto index = known_index(req.index());
  if (!index) return lumo::unexpected(index.error());
  q.index = *index;
  if (req.query().kind_case() != zemtra::v1::IndexQuery::kSearch)
    return lumo::unexpected(StoreError::make(grpc::StatusCode::UNIMPLEMENTED, StoreCode::unsupported_query,
                                             "unsupported_query", "only search queries are supported"));
  const auto& search = req.query().search();
  if (search.has_filter()) {
    auto p = compile_predicate(search.filter(), q.index, 1);
    if (!p) return lumo::unexpected(p.error());
    q.filter = std::move(*p);
  }
  auto sort = compile_sort(search, q.index);
  if (!sort) return lumo::unexpected(sort.error());
  q.sort = std::move(*sort);
  // Facets are only checked here; fill_aggregations reads them again from the request.
  for (const auto& f : search.facets())
    if (auto kind = known_field(q.index, f.field(), "facet"); !kind) return lumo::unexpected(kind.error());
  if (search.aggregates_size() > 0)
    return lumo::unexpected(StoreError::make(grpc::StatusCode::UNIMPLEMENTED, StoreCode::unsupported_query,
                                             "unsupported_aggregates", "plain aggregates are not supported"));
  for (const auto& k : search.keyed_filters()) {
    auto f = compile_keyed(k, q.index);
    if (!f) return lumo::unexpected(f.error());
    q.keyed.push_back(std::move(*f));
  }
  for (const auto& a : search.aggregations()) {
    auto c = compile_agg(a, q.index, 1);
    if (!c) return lumo::unexpected(c.error());
    q.aggs.push_back(std::move(*c));
  }
  if (req.limit() > kMaxHitLimit)
    return lumo::unexpected(StoreError::invalid(StoreCode::limit_exceeded, "limit_exceeded", "hit limit too large")
                                .with_limit("limit", req.limit(), kMaxHitLimit));
  // The page token can be checked only against this digest, so the digest is computed first.
  q.digest = query_digest(req);
  if (!req.page_token().empty()) {
    auto o = read_page_token(req.page_token(), q.digest);
    if (!o) return lumo::unexpected(o.error());
    q.offset = *o;
  }
  return q;
}

// Applied to keyed sources as well as to hits, so records of other tenants or buckets do not
// influence a condition.
bool owned(const IndexEntry& e, const QueryIndexRequest& req) {
  return e.address.tenant == req.tenant() && e.address.bucket == req.bucket();
}

// Groups each keyed source's matching records by key once, rather than per hit.
void group_keyed_sources(const RecordStore::Reader& reader, const QueryIndexRequest& req,
                         std::vector<KeyedFilter>& keyed) {
  for (auto& f : keyed) {
    for (auto& src : f.sources) {
      for (const auto& e : reader.entries(src.index)) {
        // An entry can be null, so that is tested before owned dereferences it.
        if (!e || !owned(*e, req)) continue;
        if (src.filter && !matches(*src.filter, *e)) continue;
        const Json* key = e->field(src.key_field);
        if (!key) continue;
        // keyed_group builds the same canonical text from the record's own key, and the join rests
        // on the two being equal. The string "7" keeps its quotes there, so it does not meet the
        // number 7.
        src.groups[canonical_json(*key)].push_back(e.get());
      }
    }
  }
}

// What one keyed filter saw for one record: its group key and the condition's values
// (the value, then the operand value when the condition compares two).
struct KeyedGroup {
  std::string key_json;
  std::vector<std::optional<Json>> values;
};

struct Passed {
  const IndexEntry* entry;
  std::vector<KeyedGroup> groups;  // one per keyed filter
};

// The record's group for `f`, or nothing when the record fails the filter's condition.
std::optional<KeyedGroup> keyed_group(const KeyedFilter& f, const IndexEntry& e) {
  const Json* key = e.field(f.key_field);
  // The text null only labels the group of a record without a key. Such a record is not looked up
  // in the groups; it takes the fallbacks.
  std::string key_text = key ? canonical_json(*key) : "null";
  auto lhs = key ? group_value(f.value, f, key_text) : f.value.fallback;
  std::optional<Json> rhs = f.operand;
  std::optional<Json> rhs_value;
  if (f.operand_value) rhs = rhs_value = key ? group_value(*f.operand_value, f, key_text) : f.operand_value->fallback;
  // A count for a record without a key is 0 even if a fallback is given, the same answer
  // group_value gives for a key with no records.
  if (!key && f.value.operation == Fn::count) lhs = Json::integer(0);
  // If either side has no value, the record fails whatever the operator. A mean over no records
  // therefore excludes the record unless a fallback was given.
  if (!lhs || !rhs || !compare_op(f.op, *lhs, *rhs)) return std::nullopt;
  std::vector<std::optional<Json>> values{lhs};
  // Only a computed operand is reported; a constant one is already known to the caller.
  if (f.operand_value) values.push_back(rhs_value);
  return KeyedGroup{std::move(key_text), std::move(values)};
}

// The owner's records of the index that pass the filter and every keyed filter, in stored order.
std::vector<Passed> match_records(const RecordStore::Reader& reader, const QueryIndexRequest& req,
                                  const CompiledQuery& q) {
  std::vector<Passed> matched;
  for (const auto& e : reader.entries(q.index)) {
    if (!e || !owned(*e, req)) continue;
    if (q.filter && !matches(*q.filter, *e)) continue;
    Passed p{e.get(), {}};
    bool pass = true;
    // The first failing filter drops the record. A record that passes has one group per keyed
    // filter, in the same order, and add_hit relies on that when it indexes both lists together.
    for (const auto& f : q.keyed) {
      auto group = keyed_group(f, *e);
      if (!group) {
        pass = false;
        break;
      }
      p.groups.push_back(std::move(*group));
    }
    if (pass) matched.push_back(std::move(p));
  }
  return matched;
}

// Rows in sort order up to `end`; the order is total (paths are unique), so only the rows up
// to the end of the page need it.
std::vector<SortRow> sorted_rows(const std::vector<Passed>& matched, const std::vector<SortKey>& sort,
                                 std::uint64_t end) {
  std::vector<SortRow> rows;
  rows.reserve(matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    SortRow row{{}, matched[i].entry, i};
    for (const auto& k : sort) row.keys.push_back(matched[i].entry->field(k.field));
    rows.push_back(std::move(row));
  }
  auto before = [&](const SortRow& a, const SortRow& b) { return sort_before(sort, a, b); };
  // With offset 20 and limit 10 over 1000 records, only the first 30 rows are put in order; the
  // rest stay in no particular order and must not be read. This branch also ensures that the
  // middle iterator lies within the rows.
  if (end < matched.size()) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end(), before);
  } else {
    std::sort(rows.begin(), rows.end(), before);
  }
  return rows;
}

void add_hit(const Passed& p, const CompiledQuery& q, QueryIndexResponse& resp) {
  auto* hit = resp.add_hits();
  auto* addr = hit->mutable_address();
  addr->set_tenant(p.entry->address.tenant);
  addr->set_bucket(p.entry->address.bucket);
  addr->set_path(p.entry->address.path);
  hit->set_object_version(p.entry->version);
  // The fields returned with a hit are those it was sorted by, without the ones the record lacks.
  for (const auto& k : q.sort) {
    if (const Json* v = p.entry->field(k.field)) {
      auto* rf = hit->add_result_fields();
      rf->set_field(k.field);
      rf->add_values_json(canonical_json(*v));
    }
  }
  for (std::size_t f = 0; f < q.keyed.size(); ++f) {
    auto* g = hit->add_keyed_groups();
    g->set_key_json(p.groups[f].key_json);
    g->set_filter_name(q.keyed[f].name);
    const auto& values = p.groups[f].values;
    // Position 0 is the condition's value. Position 1 exists only when the operand is computed, so
    // operand_value is set whenever it is dereferenced below.
    for (std::size_t v = 0; v < values.size(); ++v) {
      auto* gv = g->add_values();
      *gv->mutable_value() = v == 0 ? q.keyed[f].value.proto : q.keyed[f].operand_value->proto;
      if (values[v]) gv->set_value_json(canonical_json(*values[v]));
    }
  }
}

// The requested page of hits, and the token of the next page when there is one.
void fill_page(const std::vector<Passed>& matched, const CompiledQuery& q, std::uint32_t limit,
               QueryIndexResponse& resp) {
  const std::uint64_t total = matched.size();
  // For 250 matches and limit 100, offset 100 ends at 200 and yields a token for 200. Offset 200
  // ends at 250, gives 50 hits and no token.
  const std::uint64_t end = std::min<std::uint64_t>(total, q.offset + limit);
  std::vector<SortRow> rows = sorted_rows(matched, q.sort, end);
  for (std::uint64_t i = q.offset; i < end; ++i) add_hit(matched[rows[i].matched], q, resp);
  // A limit of 0 yields no token, because the next page would start at the same offset and a
  // caller following tokens would never finish.
  if (limit > 0 && end < total) resp.set_next_page_token(make_page_token(end, q.digest));
}

// Facets and aggregations see every matching record, not only the page.
void fill_aggregations(const std::vector<Passed>& matched, const zemtra::v1::IndexSearch& search,
                       const std::vector<Agg>& aggs, QueryIndexResponse& resp) {
  Docs docs;
  docs.reserve(matched.size());
  for (const auto& p : matched) docs.push_back(p.entry);
  for (const auto& f : search.facets()) {
    auto* fr = resp.add_facet_results();
    fr->set_field(f.field());
    auto counts = value_counts(docs, f.field());
    // Zero asks for the default number of buckets. The counts come sorted from value_counts, so
    // cutting the list drops the rarest values.
    std::size_t limit = f.limit() ? f.limit() : kDefaultBucketCount;
    if (counts.size() > limit) counts.resize(limit);
    for (const auto& [v, n] : counts) {
      auto* b = fr->add_buckets();
      b->set_value_json(canonical_json(v));
      b->set_count(n);
    }
  }
  run_aggs(aggs, docs, resp.mutable_aggregation_results());
}

}  // namespace

// "Disk-full_2" gives "disk" and "full_2". Both the splitting and the folding must stay in step
// with full_text_match, which compares record text with these tokens byte by byte.
std::vector<std::string> text_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : text) {
    if (word_byte(c)) {
      cur.push_back(static_cast<char>(lower(c)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to close it.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

lumo::expected<QueryIndexResponse, StoreError> evaluate_query(const RecordStore::Reader& reader,
                                                              const QueryIndexRequest& req) {
  auto query = compile_query(req);
  if (!query) return lumo::unexpected(query.error());
  // Must come before match_records: with the groups still empty, every count would read 0 and the
  // other operations would take their fallbacks.
  group_keyed_sources(reader, req, query->keyed);
  const std::vector<Passed> matched = match_records(reader, req, *query);

  QueryIndexResponse resp;
  fill_page(matched, *query, req.limit(), resp);
  // Works from the matched list and not from the page, so a request with limit 0 still gets its
  // facets and aggregations.
  fill_aggregations(matched, req.query().search(), query->aggs, resp);
  auto* fresh = resp.mutable_freshness();
  fresh->set_index_id(std::string(index_name(query->index)));
  // The size of the whole index, with null entries and other owners' records included, and not the
  // number of matches.
  fresh->set_index_revision(reader.entries(query->index).size());
  return resp;
}

}  // namespace lumo::emulator

/*
 * Compiles a keyed filter from the wire, gathers its sources' records into groups by key, and
 * tests candidate records against those groups. The calls must run in that order: keyed_group only
 * reads the groups map that group_keyed_sources fills, so a filter tested too early sees no
 * records. Groups hold plain pointers to the store's entries, so the reader they came from should
 * outlive the filter's use.
 */
#include "emulator/keyed_filter.h"

#include <algorithm>
#include <utility>

#include "emulator/aggregation.h"

namespace lumo::emulator::eval {
namespace {

using zemtra::v1::IndexGroupValue;

StoreError bad_keyed(std::string message) {
  return StoreError::invalid(StoreCode::invalid_keyed_filter, "invalid_keyed_filter", std::move(message));
}

lumo::expected<GroupValueSpec, StoreError> compile_group_value(const IndexGroupValue& v, const KeyedFilter& f) {
  GroupValueSpec spec;
  spec.proto = v;
  auto it = std::find_if(f.sources.begin(), f.sources.end(), [&](const KeyedSource& s) { return s.input == v.input(); });
  if (it == f.sources.end())
    return lumo::unexpected(bad_keyed("group value names an unknown input").with_field(v.input(), "no such input"));
  // A position survives copying the filter, where a pointer would still lead into the old one.
  // When two sources share an input name, the first one wins.
  spec.source = static_cast<std::size_t>(it - f.sources.begin());
  spec.operation = static_cast<Fn>(v.operation());
  spec.field = v.field();
  if (!is_named(spec.operation) || spec.operation == Fn::top_values)
    return lumo::unexpected(bad_keyed("unsupported group value operation " + wire_number(spec.operation)));
  // Only a count without a field skips the look-up; a sum with an empty field, or a count that
  // names one, must pass the schema of the source's index.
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

std::optional<Json> group_value(const GroupValueSpec& spec, const KeyedFilter& f, const std::string& key) {
  // A key with no group is computed over an empty list, so the metric decides what no records
  // amount to, and the fallback applies only if it yields no value.
  static const Docs empty;
  const auto& groups = f.sources[spec.source].groups;
  auto it = groups.find(key);
  const Docs& docs = it == groups.end() ? empty : it->second;
  MetricValue m = compute_metric(spec.operation, spec.field, 0, docs);
  if (m.value) return m.value;
  return spec.fallback;
}

}  // namespace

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
  // Has to follow the source loop, because the group value finds its input in f.sources.
  auto value = compile_group_value(cond.value(), f);
  if (!value) return lumo::unexpected(value.error());
  f.value = std::move(*value);
  f.op = static_cast<Op>(cond.operator_());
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

void group_keyed_sources(const RecordStore::Reader& reader, const zemtra::v1::QueryIndexRequest& req,
                         std::vector<KeyedFilter>& keyed) {
  // Appends to whatever groups exist: a second call on the same filters would turn a count of 3
  // into 6.
  for (auto& f : keyed) {
    for (auto& src : f.sources) {
      for (const auto& e : reader.entries(src.index)) {
        // Entries cover all owners and removed ones are null, so both tests come before the
        // source's own filter.
        if (!e || !owned(*e, req)) continue;
        if (src.filter && !matches(*src.filter, *e)) continue;
        const Json* key = e->field(src.key_field);
        if (!key) continue;
        src.groups[canonical_json(*key)].push_back(e.get());
      }
    }
  }
}

std::optional<KeyedGroup> keyed_group(const KeyedFilter& f, const IndexEntry& e) {
  const Json* key = e.field(f.key_field);
  std::string key_text = key ? canonical_json(*key) : "null";
  // A record without the key field joins no group, not even one keyed by a JSON null; it gets the
  // fallback, and "null" serves only as its reported key.
  auto lhs = key ? group_value(f.value, f, key_text) : f.value.fallback;
  std::optional<Json> rhs = f.operand;
  std::optional<Json> rhs_value;
  if (f.operand_value) rhs = rhs_value = key ? group_value(*f.operand_value, f, key_text) : f.operand_value->fallback;
  // For a missing key the left count is 0 even over a fallback: with fallback 5, a condition of at
  // least 1 compares 0 and fails.
  if (!key && f.value.operation == Fn::count) lhs = Json::integer(0);
  if (!lhs || !rhs || !compare_op(f.op, *lhs, *rhs)) return std::nullopt;
  std::vector<std::optional<Json>> values{lhs};
  if (f.operand_value) values.push_back(rhs_value);
  return KeyedGroup{std::move(key_text), std::move(values)};
}

}  // namespace lumo::emulator::eval

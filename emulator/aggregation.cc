/*
 * Compiles the aggregations of an index search into a tree of Agg and evaluates that tree over a
 * set of documents. compile_agg checks fields, functions and groupings and recurses into
 * sub-aggregations, so that run_aggs has no errors to report. During evaluation run_aggs and the
 * bucket fillers call each other, with the members of a bucket becoming the documents of its
 * sub-aggregations. Facets skip the compile step and share value counting with the top-values
 * metric. Documents are held by pointer and must outlive the call.
 */
#include "emulator/aggregation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <map>

namespace lumo::emulator::eval {
namespace {

using zemtra::v1::IndexAggregation;
using zemtra::v1::IndexAggregationResult;

// Bounds the recursion of compile_agg, and so the depth of the trees it yields for run_aggs to
// descend. Depth 16 is accepted, 17 is refused.
constexpr int kMaxAggregationDepth = 16;

// The exact value of an int64 or uint64.
__int128 wide_integer(const Json& v) {
  // Needs an integer value: whatever is not int64 is read as unsigned. 128 bits hold both ranges,
  // so mixed signs can be added and compared.
  return v.kind() == Json::Kind::int64 ? __int128(v.as_int()) : __int128(v.as_uint());
}

// A sum of integers stays an integer while it fits int64 or uint64.
std::optional<Json> exact_sum(const std::vector<const Json*>& values) {
  // Only the final sum must fit 64 bits. UINT64_MAX, 1 and -1 pass through a larger value and
  // still give UINT64_MAX exactly.
  __int128 sum = 0;
  for (const Json* v : values) {
    if (__builtin_add_overflow(sum, wide_integer(*v), &sum)) return std::nullopt;
  }
  if (sum >= INT64_MIN && sum <= INT64_MAX) return Json::integer(static_cast<std::int64_t>(sum));
  // A positive sum that gets here is above INT64_MAX, so unsigned is used only where signed cannot
  // hold the result.
  if (sum > 0 && sum <= static_cast<__int128>(UINT64_MAX))
    return Json::unsigned_integer(static_cast<std::uint64_t>(sum));
  return std::nullopt;
}

// Sum or mean of non-empty numbers; nothing when the result is not finite, which JSON cannot carry.
std::optional<Json> sum_or_mean(Fn function, const std::vector<const Json*>& values) {
  bool all_int = std::all_of(values.begin(), values.end(), [](const Json* v) { return v->is_integer(); });
  if (function == Fn::sum && all_int) {
    // An integer sum outside both 64-bit ranges falls through to the floating-point sum, giving up
    // exactness but not the result.
    if (auto sum = exact_sum(values)) return sum;
  }
  long double sum = 0;
  for (const Json* v : values) {
    sum += v->is_integer() ? static_cast<long double>(wide_integer(*v))
                           : static_cast<long double>(v->as_double_exact());
  }
  double result = function == Fn::sum ? static_cast<double>(sum)
                                   : static_cast<double>(sum / static_cast<long double>(values.size()));
  if (!std::isfinite(result)) return std::nullopt;
  return Json::number(result);
}

StoreError bad_aggregation(const std::string& name, std::string message) {
  return StoreError::invalid(StoreCode::invalid_aggregation, "invalid_aggregation", std::move(message))
      .with_field(name, "aggregation");
}

// The whole text must be one int64: "-5" passes, while "+5", " 5", "10s" and an out-of-range
// number give nothing.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::int64_t v = 0;
  if (text.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Fills `out` step by step and relies on compile_agg having set its name, which the errors carry.
// On failure `out` is left half filled and must be discarded.
lumo::expected<void, StoreError> compile_metric(const zemtra::v1::IndexMetricAggregation& m, IndexId index, Agg& out) {
  out.kind = Agg::Kind::metric;
  out.function = static_cast<Fn>(m.function());
  out.field = m.field();
  out.parameter = m.parameter();
  // The cast above accepts whatever number came over the wire, so it is checked before anything
  // depends on the function.
  if (!is_named(out.function))
    return lumo::unexpected(bad_aggregation(out.name, "unsupported metric function " + wire_number(out.function)));
  // A count without a field is allowed: compute_metric then counts the documents themselves.
  if (out.function != Fn::count && out.field.empty())
    return lumo::unexpected(bad_aggregation(out.name, "metric function needs a field"));
  if (!out.field.empty()) {
    auto kind = known_field(index, out.field, "aggregation");
    if (!kind) return lumo::unexpected(kind.error());
    bool numeric = *kind == FieldKind::integer || *kind == FieldKind::number;
    // The range test depends on the order of Fn's enumerators. Moving or adding one between sum
    // and mean changes which functions demand a numeric field.
    if (out.function >= Fn::sum && out.function <= Fn::mean && !numeric)
      return lumo::unexpected(bad_aggregation(out.name, "metric function needs a numeric field"));
  }
  // Zero means no limit was given. The default has to be set here, because compute_metric takes
  // the parameter literally and would return no values for 0.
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
  // fill_histogram divides by the interval, so zero must not get past this point. An empty
  // interval is refused too, unlike an empty offset, which means 0.
  if (!interval || *interval <= 0)
    return lumo::unexpected(bad_aggregation(out.name, "histogram interval must be a positive integer"));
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
      out.size = b.terms().size() ? b.terms().size() : kDefaultBucketCount;
      for (const auto& f : b.terms().fields()) {
        if (auto kind = known_field(index, f, "terms"); !kind) return lumo::unexpected(kind.error());
        out.fields.push_back(f);
      }
      // Without a field, fill_terms would give every document the same empty key and put them all
      // in one bucket.
      if (out.fields.empty()) return lumo::unexpected(bad_aggregation(out.name, "terms grouping has no field"));
      return {};
    case zemtra::v1::IndexBucketAggregation::kHistogram: return compile_histogram(b.histogram(), index, out);
    case zemtra::v1::IndexBucketAggregation::GROUPING_NOT_SET:
      return lumo::unexpected(bad_aggregation(out.name, "bucket aggregation has no grouping"));
    default:
      return lumo::unexpected(StoreError::make(grpc::StatusCode::UNIMPLEMENTED, StoreCode::unsupported_query,
                                               "unsupported_grouping", "this grouping is not supported")
                                  .with_field(out.name, "aggregation"));
  }
}

// Division rounding towards minus infinity, for a non-zero `b`. C++ truncates towards zero: -7 / 5
// is -1 with a remainder, the signs differ, so the result becomes -2.
__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void fill_metric(const Agg& a, const Docs& docs, zemtra::v1::IndexAggregationMetricResult* r) {
  MetricValue m = compute_metric(a.function, a.field, a.parameter, docs);
  // The value stays unset when no number could be formed, as with an empty document set for a
  // minimum.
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
  // Groups are keyed by the joined canonical JSON of their values, while Group::key keeps the
  // values themselves for sorting and output.
  std::map<std::string, Group> groups;
  for (const IndexEntry* d : docs) {
    std::vector<Json> key;
    std::string text;
    for (const auto& f : a.fields) {
      const Json* v = d->field(f);
      if (!v) break;  // a record without every grouping field belongs to no bucket
      key.push_back(*v);
      append_canonical_json(text, *v);
      // A JSON string cannot contain a raw newline, so the separator keeps the parts apart: 1 and
      // 23 do not meet 12 and 3 in one group.
      text.push_back('\n');
    }
    // The break above leaves a short key, which is how an incomplete record is recognised.
    if (key.size() != a.fields.size()) continue;
    auto& g = groups[text];
    if (g.key.empty()) g.key = std::move(key);
    g.docs.push_back(d);
  }
  std::vector<Group*> order;
  // Pointers to map elements stay valid here, since the map gains and loses nothing from now on.
  for (auto& [k, g] : groups) order.push_back(&g);
  // Largest bucket first, ties by key values field by field. Comparing values rather than key text
  // puts 9 before 10.
  std::stable_sort(order.begin(), order.end(), [](const Group* x, const Group* y) {
    if (x->docs.size() != y->docs.size()) return x->docs.size() > y->docs.size();
    for (std::size_t i = 0; i < x->key.size(); ++i) {
      auto c = compare_json(x->key[i], y->key[i]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  // Cut only after sorting, so the largest buckets survive. Documents of dropped buckets appear
  // nowhere in the result.
  if (order.size() > a.size) order.resize(a.size);
  for (const Group* g : order) {
    auto* e = r->add_entries();
    std::string name;
    for (const auto& k : g->key) {
      std::string text = canonical_json(k);
      if (!name.empty()) name.push_back('|');
      // Strings go into the display name without quotes: "eu" and 5 become eu|5. This must precede
      // the move of `text` below; the key list keeps the exact JSON.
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
    // 128 bits, because subtracting the offset from a 64-bit value, or multiplying back, can
    // exceed 64 bits.
    __int128 key;
    if (v->is_integer()) {
      // The key is the lower bound of the bucket. With interval 10 and offset 3, value 12 gives
      // floor_div(9, 10) = 0 and key 3; value -1 gives floor_div(-4, 10) = -1 and key -7.
      key = floor_div(wide_integer(*v) - a.offset, a.interval) * a.interval + a.offset;
    } else {
      long double q = std::floor((static_cast<long double>(v->as_double_exact()) - a.offset) / a.interval);
      // Keeps the cast to int64 below in range, as 2^63 is about 9.22e18. The negated form also
      // skips NaN, for which the comparison is false.
      if (!(std::fabs(q) < 9.2e18L)) continue;
      key = static_cast<__int128>(static_cast<std::int64_t>(q)) * a.interval + a.offset;
    }
    // Bucket keys are int64, so a record whose lower bound lies outside that range is left out.
    if (key < INT64_MIN || key > INT64_MAX) continue;
    buckets[static_cast<std::int64_t>(key)].push_back(d);
  }
  // Map order gives ascending keys. Buckets without documents are not created, so gaps are not
  // filled.
  for (const auto& [key, members] : buckets) {
    auto* e = r->add_entries();
    e->set_name(std::to_string(key));
    e->add_key_json(std::to_string(key));
    e->set_document_count(members.size());
    run_aggs(a.subs, members, e->mutable_children());
  }
}

}  // namespace

std::vector<std::pair<Json, std::uint64_t>> value_counts(const Docs& docs, const std::string& field) {
  std::map<std::string, std::pair<Json, std::uint64_t>> counts;
  for (const IndexEntry* d : docs) {
    if (const Json* v = d->field(field)) {
      // Values with the same canonical text count as one; the first one met is kept to represent
      // them.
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

// Expects a function and parameter as compile_metric leaves them. `contributing` tells how many
// records stand behind the answer, and an unset `value` means there is none.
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
    // Summed before the cut, so it covers every record with the field and can exceed the total of
    // the values returned.
    for (const auto& [v, n] : counts) out.contributing += n;
    if (counts.size() > parameter) counts.resize(parameter);
    out.top = std::move(counts);
    return out;
  }
  std::vector<const Json*> values;
  // Records that lack the field or hold something other than a number are passed over, not treated
  // as zero.
  for (const IndexEntry* d : docs)
    if (const Json* v = d->field(field); v && v->is_number()) values.push_back(v);
  if (values.empty()) return out;
  out.contributing = values.size();
  switch (function) {
    case Fn::min:
    case Fn::max: {
      // Points into a document and is copied only at the end. The strict comparisons below keep
      // the first of equal values.
      const Json* best = values[0];
      for (const Json* v : values) {
        auto c = compare_json(*v, *best);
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

lumo::expected<Agg, StoreError> compile_agg(const IndexAggregation& a, IndexId index, int depth) {
  Agg out;
  // Set before the first check, so that each error below can name the aggregation.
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
  for (const auto& sub : b.aggregations()) {
    auto c = compile_agg(sub, index, depth + 1);
    // A sub-aggregation's error is passed up unchanged and so names the nested aggregation, not
    // this one.
    if (!c) return c;
    out.subs.push_back(std::move(*c));
  }
  return out;
}

// Appends one result per aggregation in the order given, at each level of the tree. Bucket fillers
// call back here with a bucket's members, and recursion ends where `subs` is empty.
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

void fill_facets(const zemtra::v1::IndexSearch& search, const Docs& docs, zemtra::v1::QueryIndexResponse& resp) {
  for (const auto& f : search.facets()) {
    auto* fr = resp.add_facet_results();
    fr->set_field(f.field());
    auto counts = value_counts(docs, f.field());
    // A limit of 0 selects the default. The cut keeps the most frequent values, as value_counts
    // returns them sorted.
    std::size_t limit = f.limit() ? f.limit() : kDefaultBucketCount;
    if (counts.size() > limit) counts.resize(limit);
    for (const auto& [v, n] : counts) {
      auto* b = fr->add_buckets();
      b->set_value_json(canonical_json(v));
      b->set_count(n);
    }
  }
}

}  // namespace lumo::emulator::eval

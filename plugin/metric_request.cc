// The metric request builder: label names checked against the dimension table, and the index
// query of a metric target (filter, series terms, time histogram, one aggregate per bucket).
#include "plugin/metric_request.h"


#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <google/protobuf/arena.h>
#include <simdjson.h>

#include "access/dimensions.h"
#include "access/index_query.h"
#include "base/time_units.h"
#include "base/utf8.h"
#include "json/value.h"
#include "plugin/targets.h"
#include "zemtra/aggregation_view.h"
#include "zemtra/errors.h"
#include "zemtra/typed_json_query.h"

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;
using zemtra::PredicateScalar;

// Limit on time buckets per series, applied to the rounded range and interval before any request
// is built.
constexpr std::uint64_t kMaxBuckets = 100'000;
// One group more than a query may return: with 1001 requested, an answer of exactly 1000 series
// can be told apart from one that was cut off.
constexpr std::uint32_t kSeriesRequestSize = kMaxMetricSeries + 1;

// Adds one for a remainder instead of computing (a + b - 1) / b, whose sum could wrap for a large
// a. For example, 7 over 3 gives 2 + 1 = 3. b must not be zero; the interval check in
// build_native_metric_query ensures that.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Characters a reader cannot see or that would move the text around: controls, separators
// other than the plain space, format characters, private use and noncharacters.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  // What is left below 0xa0 is plain printable ASCII, so common names skip the tests below.
  if (c < 0xa0) return true;
  switch (c) {
    case 0xa0: case 0xad: case 0x61c: case 0x6dd: case 0x70f: case 0x180e: case 0x1680:
    case 0x202f: case 0x205f: case 0x3000: case 0xfeff: case 0x110bd: case 0x110cd:
    case 0xe0001:
      return false;
    default:
      break;
  }
  if (c >= 0x600 && c <= 0x605) return false;
  if (c >= 0x890 && c <= 0x891) return false;
  if (c == 0x8e2) return false;
  if (c >= 0x2000 && c <= 0x200f) return false;  // spaces and zero-width/direction marks
  if (c >= 0x2028 && c <= 0x202e) return false;  // line/paragraph separators, embeddings
  if (c >= 0x2060 && c <= 0x206f) return false;
  if (c >= 0xd800 && c <= 0xf8ff) return false;  // surrogates and private use
  if (c >= 0xfdd0 && c <= 0xfdef) return false;
  // The mask drops the lowest bit and the plane bits, so 0x1fffe and 0x1ffff both reduce to
  // 0xfffe.
  if ((c & 0xfffe) == 0xfffe) return false;      // U+xFFFE, U+xFFFF of every plane
  if (c >= 0xfff9 && c <= 0xfffb) return false;
  if (c >= 0x13430 && c <= 0x1343f) return false;
  if (c >= 0x1bca0 && c <= 0x1bca3) return false;
  if (c >= 0x1d173 && c <= 0x1d17a) return false;
  if (c >= 0xe0020 && c <= 0xe007f) return false;
  if (c >= 0xf0000) return false;                // supplementary private use
  return true;
}

// ---------------------------------------------------------------------------------------------
// Query building
// ---------------------------------------------------------------------------------------------

lumo::expected<v1::MetricFunction, std::string> function_of(Operation op) {
  // Only the four operations with a store function pass; the others become the refusal text the
  // user sees. There is no default case, so a compiler can warn about a new Operation left out
  // here.
  switch (op) {
    case Operation::mean: return v1::METRIC_FUNCTION_MEAN;
    case Operation::sum: return v1::METRIC_FUNCTION_SUM;
    case Operation::min: return v1::METRIC_FUNCTION_MIN;
    case Operation::max: return v1::METRIC_FUNCTION_MAX;
    case Operation::latest: return lumo::unexpected(std::string(kLatestUnavailable));
    case Operation::rate: return lumo::unexpected(std::string(kRateUnavailable));
    case Operation::histogram_quantile: return lumo::unexpected(std::string(kQuantileUnavailable));
    case Operation::count: return lumo::unexpected(std::string(kCountForLogVolume));
  }
  // Reached only by a value that is none of the enumerators.
  return lumo::unexpected(std::string(kCountForLogVolume));
}

// Fills an aggregation the caller has already appended to its parent message. The field is empty
// for a plain count, and parameter is nonzero only for top values, where it is how many to return.
void add_metric(v1::IndexAggregation* agg, std::string_view name, v1::MetricFunction function,
                std::string_view field, std::uint32_t parameter) {
  agg->set_name(std::string(name));
  v1::IndexMetricAggregation* m = agg->mutable_metric();
  m->set_function(function);
  m->set_field(std::string(field));
  m->set_parameter(parameter);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dimension map
// ---------------------------------------------------------------------------------------------

std::string quote_dimension(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < name.size()) {
    // next_code_point advances i past the bytes it read; nothing else in the loop moves i.
    const char32_t c = utf8::next_code_point(name, i);
    switch (c) {
      // Inside the switch, continue goes on with the while loop, so an escaped character skips the
      // printable test below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (is_printable(c)) {
      utf8::append(out, c);
    } else {
      char hex[8];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(hex, end);
      out.push_back('}');
    }
  }
  out.push_back('"');
  return out;
}

lumo::expected<std::string, std::string> native_metric_field(std::string_view label) {
  // The label must be in the dimension table; an unknown one is refused by name, quoted and
  // escaped because it comes from the query.
  if (auto field = access::metric_dimension_field(label)) return std::string(*field);
  return lumo::unexpected(std::string(kNoIndexFieldPrefix) + quote_dimension(label) +
                          std::string(kNoIndexFieldSuffix));
}

// ---------------------------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------------------------

namespace {

// The points of the metric in [start_ms, end_ms) with every label filter. A refusal, the
// builder's or an unindexed label's, stays the store client's Error until
// build_native_metric_query hands the target its text.
lumo::expected<v1::IndexPredicate, zemtra::Error> metric_filter(const Query& query,
                                                                std::uint64_t start_ms,
                                                                std::uint64_t end_ms) {
  std::vector<zemtra::CheckedPredicate> leaves;
  // These two conditions apply to every metric target, whatever its labels.
  for (auto [field, scalar] :
       {std::pair{"metric_name", PredicateScalar::text(query.metric)},
        std::pair{"recorded", PredicateScalar::boolean(true)}}) {
    if (auto r = zemtra::add_comparison(leaves, field, v1::COMPARISON_OPERATOR_EQUAL, scalar); !r) {
      return lumo::unexpected(std::move(r).error());
    }
  }
  // The range is half-open, so a point exactly on the boundary of two adjacent ranges belongs to
  // the later one only.
  for (auto [op, bound] : {std::pair{v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL, start_ms},
                           std::pair{v1::COMPARISON_OPERATOR_LESS, end_ms}}) {
    if (auto r = zemtra::add_comparison(leaves, "timestamp_ms", op, PredicateScalar::uint64(bound)); !r) {
      return lumo::unexpected(std::move(r).error());
    }
  }
  for (const auto& [key, value] : query.labels) {  // std::map: ascending byte order of keys
    auto field = native_metric_field(key);
    if (!field) return lumo::unexpected(zemtra::invalid_input(field.error()));
    if (auto r = zemtra::add_comparison(leaves, *field, v1::COMPARISON_OPERATOR_EQUAL,
                                        PredicateScalar::text(value));
        !r) {
      return lumo::unexpected(std::move(r).error());
    }
  }
  auto filter = zemtra::all(std::move(leaves));
  if (!filter) return lumo::unexpected(zemtra::predicate_refusal(filter.error()));
  return std::move(filter->expression);
}

}  // namespace

lumo::expected<NativeMetricQuery, std::string> build_native_metric_query(const Query& query,
                                                                        std::uint64_t start_ns,
                                                                        std::uint64_t end_ns,
                                                                        std::uint64_t interval_ns) {
  if (query.metric.empty()) return lumo::unexpected(std::string(kMetricNameRequired));
  if (start_ns >= end_ns) return lumo::unexpected(std::string(kMetricRangeEmpty));
  // Besides refusing fine steps, this keeps interval_ms at one or more, which the division below
  // relies on.
  if (interval_ns < kNsPerMs) return lumo::unexpected(std::string(kMetricIntervalTooSmall));
  if (query.labels.size() > kMaxMetricFilters || query.group_by.size() > kMaxGroupDimensions) {
    return lumo::unexpected(std::string(kTooManyDimensions));
  }
  auto function = function_of(query.operation);
  if (!function) return lumo::unexpected(std::move(function).error());

  // Rounding both ends up keeps exactly the whole milliseconds inside the nanosecond range:
  // 1,500,000 to 2,500,000 ns becomes 2 to 3 ms, which holds only 2 ms. Since start_ns is below
  // end_ns, end_ms is never below start_ms and the subtraction cannot wrap.
  const std::uint64_t start_ms = ms_ceil(start_ns);
  const std::uint64_t end_ms = ms_ceil(end_ns);
  const std::uint64_t interval_ms = ms_ceil(interval_ns);
  // One day at a one-second step is 86,400 buckets and passes; two days are 172,800 and are
  // refused.
  if (ceil_div(end_ms - start_ms, interval_ms) > kMaxBuckets) {
    return lumo::unexpected(std::string(kBucketLimit));
  }

  NativeMetricQuery out;
  v1::IndexSearch* search = out.index_query.mutable_search();

  auto filter = metric_filter(query, start_ms, end_ms);
  // A refusal's message is the text the user sees; its kind and code matter to no one here.
  if (!filter) return lumo::unexpected(std::move(filter.error().message));
  *search->mutable_filter() = std::move(*filter);

  // fields and label_names run in parallel: position i of the group key is reported under
  // label_names[i], so both must grow together. Grouping by these four keeps points of different
  // unit, kind, temporality or value type out of one aggregate.
  std::vector<std::string> fields = {"metric_unit", "metric_kind", "temporality", "value_type"};
  out.label_names = {"lumo.metric.unit", "lumo.metric.kind", "lumo.metric.temporality",
                     std::string(kValueTypeLabel)};
  for (const std::string& dimension : query.group_by) {
    auto field = native_metric_field(dimension);
    if (!field) return lumo::unexpected(std::move(field).error());
    // A dimension whose field is already in the key is dropped along with its label, which keeps
    // the two lists aligned; the first name given to a field wins.
    if (std::find(fields.begin(), fields.end(), *field) != fields.end()) continue;
    fields.push_back(std::move(*field));
    out.label_names.push_back(dimension);
  }
  // Taken from the request and not from fields, so a group-by made up only of repeated fields
  // still counts as grouped.
  out.ungrouped = query.group_by.empty();
  if (out.ungrouped) {
    fields.emplace_back("series_id");
    out.label_names.emplace_back("lumo.series.id");
  }

  // Counted beside the series and not inside them, this gives a total over the whole filter
  // against which the groups can be compared.
  add_metric(search->add_aggregations(), "matched", v1::METRIC_FUNCTION_COUNT, "", 0);

  v1::IndexAggregation* series = search->add_aggregations();
  series->set_name("series");
  v1::IndexBucketAggregation* series_bucket = series->mutable_bucket();
  v1::IndexTermsGrouping* terms = series_bucket->mutable_terms();
  // The order of the terms fixes the order of the group key. The strings are moved out, so fields
  // must not be read after this.
  for (std::string& f : fields) terms->add_fields(std::move(f));
  terms->set_size(kSeriesRequestSize);

  // Nested in the series bucket, so each series gets its own histogram.
  v1::IndexAggregation* time = series_bucket->add_aggregations();
  time->set_name("time");
  v1::IndexBucketAggregation* time_bucket = time->mutable_bucket();
  v1::IndexHistogramGrouping* histogram = time_bucket->mutable_histogram();
  histogram->set_field("timestamp_ms");
  histogram->set_interval(std::to_string(interval_ms));
  // The offset does not depend on start_ms, so bucket edges stay put when the range moves.
  histogram->set_offset("0");
  // The same function is requested over both value fields, because one query can match series of
  // either type; the value type in the group key tells which result to read.
  add_metric(time_bucket->add_aggregations(), "double", *function, "value_double", 0);
  add_metric(time_bucket->add_aggregations(), "integer", *function, "value_integer", 0);

  // Added to the series bucket and not to the time bucket, so each value is asked for once per
  // series. A grouped series can span several resources, where a single top value would mislead.
  if (out.ungrouped) {
    for (const ResourceLabel& r : kResourceLabels) {
      add_metric(series_bucket->add_aggregations(), r.child, v1::METRIC_FUNCTION_TOP_VALUES,
                 r.child, 1);
    }
  }
  return out;
}

}  // namespace lumo::plugin

/*
 * Turns a metric target into one aggregation query for the store and turns the store's answer into
 * Grafana frames. run_metric_target drives the path: build_native_metric_query validates the
 * target and lays out the aggregations, the access layer runs the query, read_metric_series checks
 * the answer, and metric_series_frames shapes the result. Builder and reader are tied by the
 * aggregation names ("matched", "series", "time", "double", "integer") and by the label_names and
 * ungrouped members of NativeMetricQuery, so a change to one side needs the same change on the
 * other. The reader is written once as templates that work over a protobuf tree or over wire
 * bytes. Failures travel as texts in lumo::expected, and the first one ends the target.
 */
#include "plugin/metric_query.h"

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

// Bounds the time buckets of a single series before the query is sent. One day at a 1 s interval
// needs 86,400 buckets and passes; at 500 ms it needs 172,800 and is refused.
constexpr std::uint64_t kMaxBuckets = 100'000;
// Asks for one series more than may be shown, so that 1,001 entries coming back prove the limit
// was exceeded, where exactly 1,000 would leave it open.
constexpr std::uint32_t kSeriesRequestSize = kMaxMetricSeries + 1;

// Adds the remainder's share after dividing, because the usual a + b - 1 could wrap for large a.
// ceil_div(10, 3) is 3 + 1 = 4 and ceil_div(9, 3) is 3. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Characters a reader cannot see or that would move the text around: controls, separators
// other than the plain space, format characters, private use and noncharacters.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  // What is left below 0xa0 is 0x20 to 0x7e, so ordinary ASCII text, the plain space included,
  // skips the tests below.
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
  // The mask drops the plane number and the lowest bit, so one comparison catches both code
  // points: 0x1fffe and 0x1ffff each give 0xfffe.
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
  // The switch has no default, which lets the compiler warn when an Operation is added without a
  // case here. The return after it covers a value outside the enumerators.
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
  return lumo::unexpected(std::string(kCountForLogVolume));
}

// Fills an already added aggregation in place. `name` is the key under which find_result looks the
// result up later; `parameter` is 0 except for the top-values aggregations, which pass 1.
void add_metric(v1::IndexAggregation* agg, std::string_view name, v1::MetricFunction function,
                std::string_view field, std::uint32_t parameter) {
  agg->set_name(std::string(name));
  v1::IndexMetricAggregation* m = agg->mutable_metric();
  m->set_function(function);
  m->set_field(std::string(field));
  m->set_parameter(parameter);
}

// ---------------------------------------------------------------------------------------------
// Reading JSON texts of the answer
//
// The answer of a large query holds a few JSON texts per point; almost all are plain numbers or
// plain strings, so those are read directly and anything else goes through the full parser,
// whose verdict (and message) is the one that counts.
// ---------------------------------------------------------------------------------------------

// Whether `s` is exactly one JSON number; `integer` tells whether it has no fraction or
// exponent.
bool is_json_number(std::string_view s, bool& integer) {
  // Walks the JSON number grammar with one index: sign, integer part, fraction, exponent.
  // `integer` has meaning only when the result is true, since a text can fail after it was set.
  // "-0" is an integer, "1e5" is not, and "1." and "-" are refused.
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero must stand alone. For "012" the index stops at 1, no fraction or exponent
  // follows, and the final comparison with n refuses the text.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  } else {
    return false;
  }
  integer = true;
  if (i < n && s[i] == '.') {
    integer = false;
    ++i;
    const std::size_t digits = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
  }
  return i == n;
}

// Used for a time bucket key that is valid JSON but not an unsigned integer; a key that is not
// JSON keeps the parser's own message.
constexpr std::string_view kNotUnsigned = "invalid type: expected an unsigned 64-bit integer";

// An unsigned 64-bit JSON integer: the value; nullopt when `s` is valid JSON of another kind
// (or an integer out of range); the parser's message when it is not JSON.
lumo::expected<std::optional<std::uint64_t>, std::string> read_unsigned(std::string_view s) {
  // Callers have to test two levels: the expected for broken JSON, then the optional for a value
  // of the wrong kind. "7" gives 7, "\"7\"" gives nullopt, and "7x" gives the parser's error.
  bool integer = false;
  if (is_json_number(s, integer)) {
    // Decided by the spelling, not the value: "1.0" and "1e3" are refused here although both are
    // whole numbers.
    if (!integer) return std::optional<std::uint64_t>();
    if (s[0] != '-') {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return std::optional<std::uint64_t>(v);
      // The grammar check has passed, so from_chars can fail only on range. 18446744073709551615
      // is accepted, and one more ends here as nullopt.
      return std::optional<std::uint64_t>();
    }
    // Negative texts (minus zero among them) are left to the parser's reading.
  }
  auto value = json::parse_document(s);
  if (!value) return lumo::unexpected(std::move(value).error());
  if (value->is_uint64()) return std::optional<std::uint64_t>(value->as_uint64());
  // A non-negative value held as a signed integer is just as valid, so it is converted; the sign
  // test has to come before the cast, which would turn -1 into a huge count.
  if (value->is_int64() && value->as_int64() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->as_int64()));
  }
  return std::optional<std::uint64_t>();
}

// A JSON number as a 64-bit float: the value; nullopt when `s` is valid JSON but no number;
// the parser's message when it is not JSON.
lumo::expected<std::optional<double>, std::string> read_number(std::string_view s) {
  bool integer = false;
  // The grammar is checked before from_chars because from_chars also accepts texts that JSON does
  // not, such as "inf", "nan" and "01".
  if (is_json_number(s, integer)) {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && end == s.data() + s.size()) return std::optional<double>(v);
    // Out of the double range: the parser decides between a value and a refusal.
  }
  auto value = json::parse_document(s);
  if (!value) return lumo::unexpected(std::move(value).error());
  if (!value->is_number()) return std::optional<double>();
  return std::optional<double>(value->to_double());
}

// The text a JSON value contributes as a label: a string's content, any other value its
// compact JSON text.
lumo::expected<std::string, std::string> read_label_text(std::string_view s) {
  // The length test keeps a lone quote character, which is both front and back, from being taken
  // for an empty string; such a text falls through to the parser and its error.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string_view inner = s.substr(1, s.size() - 2);
    bool plain = true;
    for (char ch : inner) {
      const auto b = static_cast<unsigned char>(ch);
      // A quote, backslash or control byte means the content is escaped or malformed, so copying
      // it would give the wrong label. The text "a\nb" with a written backslash must become a real
      // line break, which the parser takes care of.
      if (b < 0x20 || b == '"' || b == '\\') {
        plain = false;
        break;
      }
    }
    // Invalid UTF-8 does not take the shortcut either, so the parser decides what becomes of it.
    if (plain && simdjson::validate_utf8(inner.data(), inner.size())) return std::string(inner);
  } else {
    bool integer = false;
    // A JSON integer that fits 64 bits is already its own compact text.
    if (is_json_number(s, integer) && integer && s[0] != '-' && s.size() < 19) {
      // Fewer than 19 characters means at most 18 digits, that is at most 999,999,999,999,999,999,
      // which is well inside 64 bits. Longer and negative integers take the parser's path.
      return std::string(s);
    }
  }
  auto value = json::parse_document(s);
  if (!value) return lumo::unexpected(std::move(value).error());
  if (value->is_string()) return std::move(value->as_string());
  return json::to_json(*value);
}

// ---------------------------------------------------------------------------------------------
// Finding aggregation results
// ---------------------------------------------------------------------------------------------

// The answer is read either from protobuf's message tree or in place from its wire bytes
// (zemtra/aggregation_view.h): the readers below are templates over the two. A reader holds a
// result as a handle: a pointer into the tree, or the view itself.

template <class M>
  requires std::is_base_of_v<google::protobuf::Message, M>
const M* handle_of(const M& message) {
  // The pointer refers to the caller's message and is valid only as long as that message is.
  return &message;
}
// Returned by value because find_result hands out the handle after its loop variable is gone; a
// pointer to that variable would dangle.
template <class View>
  requires(!std::is_base_of_v<google::protobuf::Message, View>)
View handle_of(const View& view) {
  return view;
}

// Chosen for tree handles, being more specialised for pointers than the view overload. Together
// the two let shared code write deref(handle) whichever form the answer has.
template <class M>
const M& deref(const M* message) {
  return *message;
}
template <class View>
const View& deref(const View& view) {
  return view;
}

// Names the handle type for an element of Results: a const pointer for a message tree, the view
// type for wire bytes. The begin() call sits in decltype and is never run, so an empty list does
// no harm.
template <class Results>
using ResultHandle = decltype(handle_of(*std::declval<const Results&>().begin()));

// A linear search in which the first result of that name wins. A missing name is an error and not
// an empty result, because the names looked up here are ones the builder asked for.
template <class Results>
lumo::expected<ResultHandle<Results>, std::string> find_result(const Results& results,
                                                               std::string_view name) {
  for (const auto& r : results) {
    if (r.name() == name) return handle_of(r);
  }
  return lumo::unexpected(std::string(kOmittedAggregatePrefix) + std::string(name));
}

// Does the search of find_result and also requires the bucket kind, so callers can go straight to
// entries and page token. The arrow works for both handle forms.
template <class Results>
auto find_bucket(const Results& results, std::string_view name)
    -> lumo::expected<decltype(handle_of((*results.begin()).bucket())), std::string> {
  auto r = find_result(results, name);
  if (!r) return lumo::unexpected(std::move(r).error());
  if (!(*r)->has_bucket()) {
    return lumo::unexpected(std::string(kNonBucketPrefix) + std::string(name));
  }
  return handle_of((*r)->bucket());
}

// The metric result of a scalar aggregation: its value_json text, or nullopt when it has none.
template <class Result>
lumo::expected<std::optional<std::string_view>, std::string> scalar_text(const Result& r) {
  // Two different situations are kept apart: a result of the wrong kind is an error, while a
  // metric without a value is nullopt and left to the caller. The text is borrowed from the
  // answer, not copied.
  if (!r.has_metric()) {
    return lumo::unexpected(std::string(kNonScalarPrefix) + std::string(r.name()));
  }
  if (!r.metric().has_value_json()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(r.metric().value_json());
}

// `child` serves as both the aggregation's name and the index field it reads; `label` is the key
// the user sees on the series.
struct ResourceLabel {
  std::string_view child;
  std::string_view label;
};
// The fields a series without group-by reports as labels (its top value of each), in table
// order, each named by the field and labelled as the dimension table says.
constexpr auto kResourceLabels = [] {
  // Runs at compile time in two passes: the first counts the reported dimensions to fix the
  // array's size, the second fills it. Both test the same flag, so i ends exactly at n and no
  // element stays empty.
  constexpr std::size_t n = static_cast<std::size_t>(std::count_if(
      access::kDimensions.begin(), access::kDimensions.end(),
      [](const access::Dimension& d) { return d.reported; }));
  std::array<ResourceLabel, n> out{};
  std::size_t i = 0;
  for (const access::Dimension& d : access::kDimensions) {
    if (d.reported) out[i++] = ResourceLabel{d.field, d.label};
  }
  return out;
}();

// Shared by the builder, which puts it into label_names, and by read_series, which looks the label
// up to choose the value aggregation. Two separate spellings could drift apart and make every
// series fail.
constexpr std::string_view kValueTypeLabel = "lumo.value.type";

// The points of one series from its `time` bucket result, in bucket order.
template <class Bucket>
lumo::expected<void, std::string> read_points(const Bucket& time, std::string_view value_child,
                                              std::vector<MetricPoint>& points) {
  points.reserve(static_cast<std::size_t>(time.entries_size()));
  // Buckets normally arrive ascending, so a duplicate can only be the previous time; once
  // they do not, every time seen goes into a set.
  bool ascending = true;
  // Stays empty for answers in ascending order, which therefore pay nothing for duplicate
  // detection.
  std::unordered_set<std::uint64_t> seen;
  for (const auto& bucket : time.entries()) {
    // The histogram groups by timestamp_ms alone, so a bucket has one key part; this also guards
    // the read of key_json(0).
    if (bucket.key_json_size() != 1) return lumo::unexpected(std::string(kTimeBucketKey));
    auto key = read_unsigned(bucket.key_json(0));
    if (!key) return lumo::unexpected(std::move(key).error());
    if (!*key) return lumo::unexpected(std::string(kNotUnsigned));
    std::uint64_t time_ns = 0;
    // Keys are milliseconds and points are nanoseconds, so a key above 18,446,744,073,709 would
    // wrap around to a wrong, early time.
    if (__builtin_mul_overflow(**key, kNsPerMs, &time_ns)) {
      return lumo::unexpected(std::string(kTimeOverflow));
    }
    if (ascending) {
      if (!points.empty() && time_ns <= points.back().time_ns) {
        if (time_ns == points.back().time_ns) {
          return lumo::unexpected(std::string(kDuplicateTimeBucket));
        }
        // The switch is one-way. For times 10, 20, 15 the third bucket sets the flag and loads
        // {10, 20} into the set; the insert below then adds 15, and a later 20 is caught as a
        // duplicate though it is not adjacent.
        ascending = false;
        seen.reserve(static_cast<std::size_t>(time.entries_size()));
        for (const MetricPoint& p : points) seen.insert(p.time_ns);
      }
    }
    if (!ascending && !seen.insert(time_ns).second) {
      return lumo::unexpected(std::string(kDuplicateTimeBucket));
    }

    auto value = find_result(bucket.children(), value_child);
    if (!value) return lumo::unexpected(std::move(value).error());
    // The aggregate must cover each document of its bucket. With 10 documents and 9 contributing
    // values a mean would silently skip one, so the target fails instead.
    if ((*value)->has_metric() && (*value)->metric().contributing_count() != bucket.document_count()) {
      return lumo::unexpected(std::string(kNonFiniteOrMissingValues));
    }
    auto text = scalar_text(deref(*value));
    if (!text) return lumo::unexpected(std::move(text).error());
    // An absent value is an error here and not a gap, as a bucket that is listed should have an
    // aggregate.
    if (!*text) return lumo::unexpected(std::string(kScalarOmitted));
    auto number = read_number(**text);
    if (!number) return lumo::unexpected(std::move(number).error());
    if (!*number) return lumo::unexpected(std::string(kAggregateNotNumeric));
    // Tested after parsing because a number too large for a double is left to the parser, and what
    // comes back may not be finite.
    if (!std::isfinite(**number)) return lumo::unexpected(std::string(kNonFiniteAggregate));
    points.push_back(MetricPoint{time_ns, **number});
  }
  // Restores the ascending order promised by MetricSeries, on which the range check in
  // run_metric_target also depends. Times are unique by now, so the order of equal elements does
  // not matter.
  if (!ascending) {
    std::sort(points.begin(), points.end(),
              [](const MetricPoint& a, const MetricPoint& b) { return a.time_ns < b.time_ns; });
  }
  return {};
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
    // next_code_point moves i forward itself, which is why the loop has no increment of its own.
    const char32_t c = utf8::next_code_point(name, i);
    switch (c) {
      // The continue belongs to the while loop, not the switch, so an escaped character skips the
      // printable test below and is not written twice.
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

// Used for label filters and for group-by names alike, so an unknown label is refused with the
// same text in both places.
lumo::expected<std::string, std::string> native_metric_field(std::string_view label) {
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
  // The conditions are collected as leaves and joined by zemtra::all at the end; a leaf that is
  // refused stops the build at once.
  std::vector<zemtra::CheckedPredicate> leaves;
  for (auto [field, scalar] :
       {std::pair{"metric_name", PredicateScalar::text(query.metric)},
        std::pair{"recorded", PredicateScalar::boolean(true)}}) {
    if (auto r = zemtra::add_comparison(leaves, field, v1::COMPARISON_OPERATOR_EQUAL, scalar); !r) {
      return lumo::unexpected(std::move(r).error());
    }
  }
  // The start is included and the end excluded, so two ranges that meet at one timestamp do not
  // both count the points on it.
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
  // The order of the checks decides which message a target with several faults gets. They also
  // protect the arithmetic below: a nonempty range keeps end_ms - start_ms from wrapping, and an
  // interval of at least 1 ms keeps the divisor above zero.
  if (query.metric.empty()) return lumo::unexpected(std::string(kMetricNameRequired));
  if (start_ns >= end_ns) return lumo::unexpected(std::string(kMetricRangeEmpty));
  if (interval_ns < kNsPerMs) return lumo::unexpected(std::string(kMetricIntervalTooSmall));
  if (query.labels.size() > kMaxMetricFilters || query.group_by.size() > kMaxGroupDimensions) {
    return lumo::unexpected(std::string(kTooManyDimensions));
  }
  auto function = function_of(query.operation);
  if (!function) return lumo::unexpected(std::move(function).error());

  // Rounding both ends up selects the same whole milliseconds as the nanosecond range does. From
  // 1,500,000 ns the first whole millisecond inside is 2, and for an end of 3,200,000 ns
  // millisecond 3 still counts, so the excluded bound is 4.
  const std::uint64_t start_ms = ms_ceil(start_ns);
  const std::uint64_t end_ms = ms_ceil(end_ns);
  const std::uint64_t interval_ms = ms_ceil(interval_ns);
  // Both ends may round to the same millisecond, for example 1,200,000 and 1,800,000 ns; the count
  // is then 0 and the query goes out with an empty range.
  if (ceil_div(end_ms - start_ms, interval_ms) > kMaxBuckets) {
    return lumo::unexpected(std::string(kBucketLimit));
  }

  NativeMetricQuery out;
  v1::IndexSearch* search = out.index_query.mutable_search();

  auto filter = metric_filter(query, start_ms, end_ms);
  // A refusal's message is the text the user sees; its kind and code matter to no one here.
  if (!filter) return lumo::unexpected(std::move(filter.error().message));
  *search->mutable_filter() = std::move(*filter);

  // `fields` and label_names run in parallel: position i of the group key is reported under
  // label_names[i], so each addition to one needs its partner in the other. The four fixed fields
  // keep series of different unit, kind, temporality or value type from being merged.
  std::vector<std::string> fields = {"metric_unit", "metric_kind", "temporality", "value_type"};
  out.label_names = {"lumo.metric.unit", "lumo.metric.kind", "lumo.metric.temporality",
                     std::string(kValueTypeLabel)};
  for (const std::string& dimension : query.group_by) {
    auto field = native_metric_field(dimension);
    if (!field) return lumo::unexpected(std::move(field).error());
    // A field must appear once in the key. When a group-by name maps to a field already listed, it
    // is skipped in both lists and the earlier label name stands, for instance lumo.metric.unit
    // for metric_unit.
    if (std::find(fields.begin(), fields.end(), *field) != fields.end()) continue;
    fields.push_back(std::move(*field));
    out.label_names.push_back(dimension);
  }
  // Depends on what the user asked for, not on what was added: a group-by whose names were all
  // skipped as repeats still counts as grouped.
  out.ungrouped = query.group_by.empty();
  if (out.ungrouped) {
    fields.emplace_back("series_id");
    out.label_names.emplace_back("lumo.series.id");
  }

  // An independent count of the filtered documents. read_series compares it with the sum over the
  // series to notice documents that the grouping left out.
  add_metric(search->add_aggregations(), "matched", v1::METRIC_FUNCTION_COUNT, "", 0);

  v1::IndexAggregation* series = search->add_aggregations();
  series->set_name("series");
  v1::IndexBucketAggregation* series_bucket = series->mutable_bucket();
  v1::IndexTermsGrouping* terms = series_bucket->mutable_terms();
  // The fields are moved out in order, since their positions define the group key; the vector must
  // not be read after this.
  for (std::string& f : fields) terms->add_fields(std::move(f));
  terms->set_size(kSeriesRequestSize);

  // Nested under the series bucket, so each series gets its own list of time buckets.
  v1::IndexAggregation* time = series_bucket->add_aggregations();
  time->set_name("time");
  v1::IndexBucketAggregation* time_bucket = time->mutable_bucket();
  v1::IndexHistogramGrouping* histogram = time_bucket->mutable_histogram();
  histogram->set_field("timestamp_ms");
  histogram->set_interval(std::to_string(interval_ms));
  // The offset is fixed and not taken from start_ms, so moving the time range does not by itself
  // shift the bucket bounds.
  histogram->set_offset("0");
  // Both value fields are aggregated because a series' value type is known only from the answer;
  // read_series then reads the child that matches and ignores the other.
  add_metric(time_bucket->add_aggregations(), "double", *function, "value_double", 0);
  add_metric(time_bucket->add_aggregations(), "integer", *function, "value_integer", 0);

  if (out.ungrouped) {
    for (const ResourceLabel& r : kResourceLabels) {
      // Asks for the single most frequent value of the field. Without a group-by the key holds no
      // resource fields, so this is how their labels reach the series.
      add_metric(series_bucket->add_aggregations(), r.child, v1::METRIC_FUNCTION_TOP_VALUES,
                 r.child, 1);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading the answer
// ---------------------------------------------------------------------------------------------

namespace {

template <class Results>
lumo::expected<std::vector<MetricSeries>, std::string> read_series(const NativeMetricQuery& query,
                                                                   const Results& results) {

  // Checks on the answer as a whole come first, so an incomplete answer is refused before labels
  // or points are built.
  auto matched_result = find_result(results, "matched");
  if (!matched_result) return lumo::unexpected(std::move(matched_result).error());
  auto matched_text = scalar_text(deref(*matched_result));
  if (!matched_text) return lumo::unexpected(std::move(matched_text).error());
  if (!*matched_text) return lumo::unexpected(std::string(kMatchedMissing));
  auto matched_value = read_unsigned(**matched_text);
  if (!matched_value) return lumo::unexpected(std::move(matched_value).error());
  if (!*matched_value) return lumo::unexpected(std::string(kMatchedMissing));
  const std::uint64_t matched = **matched_value;

  auto series_result = find_bucket(results, "series");
  if (!series_result) return lumo::unexpected(std::move(series_result).error());
  const auto& series = deref(*series_result);
  // A page token means the store holds more series than it returned.
  if (!series.next_page_token().empty()) return lumo::unexpected(std::string(kSeriesIncomplete));
  if (static_cast<std::size_t>(series.entries_size()) > kMaxMetricSeries) {
    return lumo::unexpected(std::string(kSeriesLimit));
  }

  std::vector<MetricSeries> out;
  if (series.entries_size() == 0) {
    // No series and no matched documents is a normal empty result; no series despite matched
    // documents means the grouping lost them.
    if (matched == 0) return out;
    return lumo::unexpected(std::string(kGroupingOmitted));
  }

  std::uint64_t documents = 0;
  for (const auto& entry : series.entries()) {
    if (__builtin_add_overflow(documents, entry.document_count(), &documents)) {
      return lumo::unexpected(std::string(kDocumentCountOverflow));
    }
  }
  // If 100 documents matched but the series hold 60 and 30, ten are missing from the chart, and
  // the target fails rather than show a partial picture.
  if (documents != matched) return lumo::unexpected(std::string(kGroupingOmitted));

  out.reserve(static_cast<std::size_t>(series.entries_size()));
  std::uint64_t total_points = 0;
  for (const auto& entry : series.entries()) {
    MetricSeries s;
    // The key must have as many parts as label_names, otherwise the loop below would read past the
    // key or pair values with the wrong labels.
    if (static_cast<std::size_t>(entry.key_json_size()) != query.label_names.size()) {
      return lumo::unexpected(std::string(kGroupKeyShape));
    }
    for (std::size_t i = 0; i < query.label_names.size(); ++i) {
      auto text = read_label_text(entry.key_json(static_cast<int>(i)));
      if (!text) return lumo::unexpected(std::string(kInvalidGroupKey));
      // Copies the text into the series, so the result does not refer to the answer. If a label
      // name occurs twice in label_names, the later position wins.
      s.labels.insert_or_assign(query.label_names[i], std::move(*text));
    }

    auto value_type = s.labels.find(std::string(kValueTypeLabel));
    std::string_view type;  // a view of the label itself, not of a temporary copy
    if (value_type != s.labels.end()) type = value_type->second;
    // Other value types have no scalar child to read. A missing label leaves `type` empty and is
    // refused here as well.
    if (type != "integer" && type != "double") {
      return lumo::unexpected(std::string(kValueTypePrefix) + std::string(type));
    }
    // Refers to literals and not to the label's text, so it stays valid and unchanged when the
    // resource labels below are written into the same map.
    const std::string_view value_child = type == "integer" ? "integer" : "double";

    if (query.ungrouped) {
      for (const ResourceLabel& r : kResourceLabels) {
        auto child = find_result(entry.children(), r.child);
        if (!child) return lumo::unexpected(std::move(child).error());
        // The aggregation itself must be present, but it may hold no value: a series without that
        // field simply does not get the label.
        if (!(*child)->has_metric() || (*child)->metric().top_values_size() == 0) continue;
        auto text = read_label_text((*child)->metric().top_values(0).value_json());
        if (!text) return lumo::unexpected(std::move(text).error());
        s.labels.insert_or_assign(std::string(r.label), std::move(*text));
      }
    }

    auto time = find_bucket(entry.children(), "time");
    if (!time) return lumo::unexpected(std::move(time).error());
    // A partly delivered time axis would look like a gap in the data, so further pages are treated
    // as an error.
    if (!(*time)->next_page_token().empty()) {
      return lumo::unexpected(std::string(kTimeBucketsIncomplete));
    }
    auto points = read_points(deref(*time), value_child, s.points);
    if (!points) return lumo::unexpected(std::move(points).error());

    total_points += s.points.size();
    // The limit counts the points of all series together and is tested after each one, so reading
    // stops at the first series that goes over: 60,000 and then 50,000 points fail at the second.
    if (total_points > kMaxMetricPoints) return lumo::unexpected(std::string(kPointLimit));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

lumo::expected<std::vector<MetricSeries>, std::string> read_metric_series(
    const NativeMetricQuery& query, const v1::QueryIndexResponse& response) {
  return read_series(query, response.aggregation_results());
}

lumo::expected<std::vector<MetricSeries>, std::string> read_metric_series(
    const NativeMetricQuery& query, const zemtra::WireMessage<v1::QueryIndexResponse>& answer) {
  // Plain answers are read in place, which spares building a message object for each bucket and
  // key.
  if (zemtra::is_plain_answer(answer.bytes())) {
    return read_series(query, zemtra::aggregation_results(answer.bytes()));
  }
  // A repeated message field that protobuf merges: rare enough to read from the tree.
  google::protobuf::Arena arena;
  // The arena owns the message and frees it on return. The series hold their own copies of labels
  // and numbers, so nothing returned points into it.
  auto* response = google::protobuf::Arena::CreateMessage<v1::QueryIndexResponse>(&arena);
  auto parsed = answer.parse(*response);
  if (!parsed) return lumo::unexpected(std::move(parsed).error());
  // Calls the overload for a parsed message, so both routes end in the same read_series checks.
  return read_metric_series(query, *response);
}

std::vector<grafana::Frame> metric_series_frames(const std::vector<MetricSeries>& series,
                                                 std::string_view metric) {
  std::vector<grafana::Frame> frames;
  frames.reserve(series.size());
  for (const MetricSeries& s : series) {
    grafana::Frame& frame = frames.emplace_back(std::string(metric));
    // `time` is still used after the second add_field, so this relies on a frame keeping
    // references to earlier fields valid while fields are added.
    grafana::Field& time = frame.add_field(grafana::Field::time("Time"));
    grafana::Field& value = frame.add_field(grafana::Field::float64(std::string(metric)));
    time.reserve(s.points.size());
    value.reserve(s.points.size());
    for (const MetricPoint& p : s.points) {
      // The cast assumes times within the signed 64-bit range. run_metric_target checks that
      // beforehand; another caller has to do the same.
      time.append_time(static_cast<std::int64_t>(p.time_ns));
      value.append_float64(p.value);
    }
    value.set_labels(s.labels);
  }
  return frames;
}

TargetResult run_metric_target(const TargetInput& in, std::uint64_t step_ns) {
  auto plan = build_native_metric_query(in.query, in.range.start_ns, in.range.end_ns, step_ns);
  if (!plan) return lumo::unexpected(std::move(plan).error());
  // Only index_query is moved out of the plan; label_names and ungrouped stay behind and are
  // needed to read the answer below.
  auto response = access::run_index_query_wire(in.context, in.connection,
                                               access::kMetricPointsIndex,
                                               std::move(plan->index_query), std::string(), 1);
  if (!response) {
    return lumo::unexpected(std::string(kNativeQueryFailedPrefix) +
                            zemtra::failure_summary(response.error()));
  }
  auto series = read_metric_series(*plan, *response);
  if (!series) return lumo::unexpected(std::move(series).error());
  // Grafana's time column holds signed nanoseconds; a bucket past that range could only be
  // shown at a wrapped, wrong time.
  for (const MetricSeries& s : *series) {
    // Points are ascending, so the last one is the latest and testing it covers the series. An
    // empty series has no last point and is skipped.
    if (!s.points.empty() &&
        s.points.back().time_ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return lumo::unexpected(std::string(kTimeOverflow));
    }
  }
  return metric_series_frames(*series, in.query.metric);
}

}  // namespace lumo::plugin

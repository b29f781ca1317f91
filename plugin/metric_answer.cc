// The metric answer reader: the store's aggregation answer, from its message tree or its wire
// bytes, checked to be complete and consistent, read into series and then frames.
#include "plugin/metric_answer.h"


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
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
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

constexpr std::string_view kNotUnsigned = "invalid type: expected an unsigned 64-bit integer";

// An unsigned 64-bit JSON integer: the value; nullopt when `s` is valid JSON of another kind
// (or an integer out of range); the parser's message when it is not JSON.
lumo::expected<std::optional<std::uint64_t>, std::string> read_unsigned(std::string_view s) {
  bool integer = false;
  if (is_json_number(s, integer)) {
    if (!integer) return std::optional<std::uint64_t>();
    if (s[0] != '-') {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return std::optional<std::uint64_t>(v);
      return std::optional<std::uint64_t>();
    }
    // Negative texts (minus zero among them) are left to the parser's reading.
  }
  auto value = json::parse_document(s);
  if (!value) return lumo::unexpected(std::move(value).error());
  if (value->is_uint64()) return std::optional<std::uint64_t>(value->as_uint64());
  if (value->is_int64() && value->as_int64() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->as_int64()));
  }
  return std::optional<std::uint64_t>();
}

// A JSON number as a 64-bit float: the value; nullopt when `s` is valid JSON but no number;
// the parser's message when it is not JSON.
lumo::expected<std::optional<double>, std::string> read_number(std::string_view s) {
  bool integer = false;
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
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string_view inner = s.substr(1, s.size() - 2);
    bool plain = true;
    for (char ch : inner) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x20 || b == '"' || b == '\\') {
        plain = false;
        break;
      }
    }
    if (plain && simdjson::validate_utf8(inner.data(), inner.size())) return std::string(inner);
  } else {
    bool integer = false;
    // A JSON integer that fits 64 bits is already its own compact text.
    if (is_json_number(s, integer) && integer && s[0] != '-' && s.size() < 19) {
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
  return &message;
}
template <class View>
  requires(!std::is_base_of_v<google::protobuf::Message, View>)
View handle_of(const View& view) {
  return view;
}

template <class M>
const M& deref(const M* message) {
  return *message;
}
template <class View>
const View& deref(const View& view) {
  return view;
}

template <class Results>
using ResultHandle = decltype(handle_of(*std::declval<const Results&>().begin()));

template <class Results>
lumo::expected<ResultHandle<Results>, std::string> find_result(const Results& results,
                                                               std::string_view name) {
  for (const auto& r : results) {
    if (r.name() == name) return handle_of(r);
  }
  return lumo::unexpected(std::string(kOmittedAggregatePrefix) + std::string(name));
}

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
  if (!r.has_metric()) {
    return lumo::unexpected(std::string(kNonScalarPrefix) + std::string(r.name()));
  }
  if (!r.metric().has_value_json()) return std::optional<std::string_view>();
  return std::optional<std::string_view>(r.metric().value_json());
}



// The points of one series from its `time` bucket result, in bucket order.
template <class Bucket>
lumo::expected<void, std::string> read_points(const Bucket& time, std::string_view value_child,
                                              std::vector<MetricPoint>& points) {
  points.reserve(static_cast<std::size_t>(time.entries_size()));
  // Buckets normally arrive ascending, so a duplicate can only be the previous time; once
  // they do not, every time seen goes into a set.
  bool ascending = true;
  std::unordered_set<std::uint64_t> seen;
  for (const auto& bucket : time.entries()) {
    if (bucket.key_json_size() != 1) return lumo::unexpected(std::string(kTimeBucketKey));
    auto key = read_unsigned(bucket.key_json(0));
    if (!key) return lumo::unexpected(std::move(key).error());
    if (!*key) return lumo::unexpected(std::string(kNotUnsigned));
    std::uint64_t time_ns = 0;
    if (__builtin_mul_overflow(**key, kNsPerMs, &time_ns)) {
      return lumo::unexpected(std::string(kTimeOverflow));
    }
    if (ascending) {
      if (!points.empty() && time_ns <= points.back().time_ns) {
        if (time_ns == points.back().time_ns) {
          return lumo::unexpected(std::string(kDuplicateTimeBucket));
        }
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
    if ((*value)->has_metric() && (*value)->metric().contributing_count() != bucket.document_count()) {
      return lumo::unexpected(std::string(kNonFiniteOrMissingValues));
    }
    auto text = scalar_text(deref(*value));
    if (!text) return lumo::unexpected(std::move(text).error());
    if (!*text) return lumo::unexpected(std::string(kScalarOmitted));
    auto number = read_number(**text);
    if (!number) return lumo::unexpected(std::move(number).error());
    if (!*number) return lumo::unexpected(std::string(kAggregateNotNumeric));
    if (!std::isfinite(**number)) return lumo::unexpected(std::string(kNonFiniteAggregate));
    points.push_back(MetricPoint{time_ns, **number});
  }
  if (!ascending) {
    std::sort(points.begin(), points.end(),
              [](const MetricPoint& a, const MetricPoint& b) { return a.time_ns < b.time_ns; });
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading the answer
// ---------------------------------------------------------------------------------------------

namespace {

template <class Results>
lumo::expected<std::vector<MetricSeries>, std::string> read_series(const NativeMetricQuery& query,
                                                                   const Results& results) {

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
  if (!series.next_page_token().empty()) return lumo::unexpected(std::string(kSeriesIncomplete));
  if (static_cast<std::size_t>(series.entries_size()) > kMaxMetricSeries) {
    return lumo::unexpected(std::string(kSeriesLimit));
  }

  std::vector<MetricSeries> out;
  if (series.entries_size() == 0) {
    if (matched == 0) return out;
    return lumo::unexpected(std::string(kGroupingOmitted));
  }

  std::uint64_t documents = 0;
  for (const auto& entry : series.entries()) {
    if (__builtin_add_overflow(documents, entry.document_count(), &documents)) {
      return lumo::unexpected(std::string(kDocumentCountOverflow));
    }
  }
  if (documents != matched) return lumo::unexpected(std::string(kGroupingOmitted));

  out.reserve(static_cast<std::size_t>(series.entries_size()));
  std::uint64_t total_points = 0;
  for (const auto& entry : series.entries()) {
    MetricSeries s;
    if (static_cast<std::size_t>(entry.key_json_size()) != query.label_names.size()) {
      return lumo::unexpected(std::string(kGroupKeyShape));
    }
    for (std::size_t i = 0; i < query.label_names.size(); ++i) {
      auto text = read_label_text(entry.key_json(static_cast<int>(i)));
      if (!text) return lumo::unexpected(std::string(kInvalidGroupKey));
      s.labels.insert_or_assign(query.label_names[i], std::move(*text));
    }

    auto value_type = s.labels.find(std::string(kValueTypeLabel));
    std::string_view type;  // a view of the label itself, not of a temporary copy
    if (value_type != s.labels.end()) type = value_type->second;
    if (type != "integer" && type != "double") {
      return lumo::unexpected(std::string(kValueTypePrefix) + std::string(type));
    }
    const std::string_view value_child = type == "integer" ? "integer" : "double";

    if (query.ungrouped) {
      for (const ResourceLabel& r : kResourceLabels) {
        auto child = find_result(entry.children(), r.child);
        if (!child) return lumo::unexpected(std::move(child).error());
        if (!(*child)->has_metric() || (*child)->metric().top_values_size() == 0) continue;
        auto text = read_label_text((*child)->metric().top_values(0).value_json());
        if (!text) return lumo::unexpected(std::move(text).error());
        s.labels.insert_or_assign(std::string(r.label), std::move(*text));
      }
    }

    auto time = find_bucket(entry.children(), "time");
    if (!time) return lumo::unexpected(std::move(time).error());
    if (!(*time)->next_page_token().empty()) {
      return lumo::unexpected(std::string(kTimeBucketsIncomplete));
    }
    auto points = read_points(deref(*time), value_child, s.points);
    if (!points) return lumo::unexpected(std::move(points).error());

    total_points += s.points.size();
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
  if (zemtra::is_plain_answer(answer.bytes())) {
    return read_series(query, zemtra::aggregation_results(answer.bytes()));
  }
  // A repeated message field that protobuf merges: rare enough to read from the tree.
  google::protobuf::Arena arena;
  auto* response = google::protobuf::Arena::CreateMessage<v1::QueryIndexResponse>(&arena);
  auto parsed = answer.parse(*response);
  if (!parsed) return lumo::unexpected(std::move(parsed).error());
  return read_metric_series(query, *response);
}

std::vector<grafana::Frame> metric_series_frames(const std::vector<MetricSeries>& series,
                                                 std::string_view metric) {
  std::vector<grafana::Frame> frames;
  frames.reserve(series.size());
  for (const MetricSeries& s : series) {
    grafana::Frame& frame = frames.emplace_back(std::string(metric));
    grafana::Field& time = frame.add_field(grafana::Field::time("Time"));
    grafana::Field& value = frame.add_field(grafana::Field::float64(std::string(metric)));
    time.reserve(s.points.size());
    value.reserve(s.points.size());
    for (const MetricPoint& p : s.points) {
      time.append_time(static_cast<std::int64_t>(p.time_ns));
      value.append_float64(p.value);
    }
    value.set_labels(s.labels);
  }
  return frames;
}

}  // namespace lumo::plugin

// Hand-made store answers to native metric queries, shared by the metric tests, the fuzz
// target's seed inputs and the benchmark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zemtra/v1/index.pb.h"

namespace lumo::testing::metrics {

namespace v1 = ::zemtra::v1;

/// \brief A metric result named `name` with an optional value and its contributing count.
inline v1::IndexAggregationResult scalar(std::string name, std::optional<std::string> value,
                                         std::uint64_t contributing = 0) {
  v1::IndexAggregationResult r;
  r.set_name(std::move(name));
  auto* m = r.mutable_metric();
  if (value) m->set_value_json(std::move(*value));
  m->set_contributing_count(contributing);
  return r;
}

/// \brief A top-values metric result (values as JSON texts, most frequent first).
inline v1::IndexAggregationResult top(std::string name, std::vector<std::string> values) {
  v1::IndexAggregationResult r;
  r.set_name(std::move(name));
  auto* m = r.mutable_metric();
  m->set_contributing_count(values.size());
  for (auto& v : values) {
    auto* t = m->add_top_values();
    t->set_value_json(std::move(v));
    t->set_document_count(1);
  }
  return r;
}

/// \brief An empty bucket result named `name`.
inline v1::IndexAggregationResult bucket(std::string name) {
  v1::IndexAggregationResult r;
  r.set_name(std::move(name));
  r.mutable_bucket();
  return r;
}

/// \brief One time bucket: key text, document count and the value child's answer.
struct TimeBucket {
  std::string key;
  std::uint64_t docs = 1;
  std::optional<std::string> value;
  std::uint64_t contributing = 1;
};

/// \brief The `time` child of a series entry: one entry per bucket whose children are the
/// `double` and `integer` results, the one named `value_child` carrying the value.
inline v1::IndexAggregationResult time_result(const std::vector<TimeBucket>& buckets,
                                              const std::string& value_child) {
  v1::IndexAggregationResult time = bucket("time");
  for (const TimeBucket& b : buckets) {
    auto* e = time.mutable_bucket()->add_entries();
    e->add_key_json(b.key);
    e->set_document_count(b.docs);
    const bool integer = value_child == "integer";
    *e->add_children() = integer ? scalar("double", std::nullopt, 0)
                                 : scalar("double", b.value, b.contributing);
    *e->add_children() = integer ? scalar("integer", b.value, b.contributing)
                                 : scalar("integer", std::nullopt, 0);
  }
  return time;
}

/// \brief A `series` entry with its key texts, document count and children.
inline v1::IndexAggregationEntry series_entry(std::vector<std::string> keys, std::uint64_t docs,
                                              std::vector<v1::IndexAggregationResult> children) {
  v1::IndexAggregationEntry e;
  for (auto& k : keys) e.add_key_json(std::move(k));
  e.set_document_count(docs);
  for (auto& c : children) *e.add_children() = std::move(c);
  return e;
}

/// \brief The whole answer: `matched` (absent when nullopt) and the `series` entries.
inline v1::QueryIndexResponse answer(std::optional<std::string> matched,
                                     std::vector<v1::IndexAggregationEntry> entries) {
  v1::QueryIndexResponse r;
  *r.add_aggregation_results() = scalar("matched", std::move(matched), 0);
  auto* series = r.add_aggregation_results();
  series->set_name("series");
  auto* b = series->mutable_bucket();
  for (auto& e : entries) *b->add_entries() = std::move(e);
  return r;
}

/// \brief An ungrouped answer of `series` series of `points` points each, with the three
/// resource top values, one point per bucket, alternating integer and double series. Bucket
/// keys are minutes from `start_ms`.
inline v1::QueryIndexResponse large_ungrouped_answer(int series, int points,
                                                     std::uint64_t start_ms = 1'700'000'000'000) {
  std::vector<v1::IndexAggregationEntry> entries;
  entries.reserve(static_cast<std::size_t>(series));
  std::uint64_t matched = 0;
  for (int s = 0; s < series; ++s) {
    const bool integer = s % 2 == 0;
    std::vector<TimeBucket> buckets;
    buckets.reserve(static_cast<std::size_t>(points));
    for (int p = 0; p < points; ++p) {
      std::string value = integer ? std::to_string(1000 + s * 7 + p)
                                  : std::to_string(s) + "." + std::to_string(p * 37 % 1000 + 1) + "25";
      buckets.push_back(TimeBucket{std::to_string(start_ms + static_cast<std::uint64_t>(p) * 60'000), 1,
                                   std::move(value), 1});
    }
    matched += static_cast<std::uint64_t>(points);
    std::vector<v1::IndexAggregationResult> children;
    children.push_back(time_result(buckets, integer ? "integer" : "double"));
    children.push_back(top("host_name", {"\"host-" + std::to_string(s % 16) + "\""}));
    children.push_back(top("service_name", {"\"service-" + std::to_string(s % 8) + "\""}));
    children.push_back(top("collector_id", {"\"collector-" + std::to_string(s % 2) + "\""}));
    entries.push_back(series_entry({"\"By\"", "\"gauge\"", "\"unspecified\"",
                                    integer ? "\"integer\"" : "\"double\"",
                                    "\"series-" + std::to_string(s) + "\""},
                                   static_cast<std::uint64_t>(points), std::move(children)));
  }
  return answer(std::to_string(matched), std::move(entries));
}

}  // namespace lumo::testing::metrics

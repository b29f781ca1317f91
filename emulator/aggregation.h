// Facets, metric functions and aggregations. Aggregations are compiled once against the index's
// schema, then run over every matching record (not only the returned page); terms buckets come
// most frequent first, histogram buckets in key order, and sub-aggregations run inside each
// bucket.
//
//   auto agg = eval::compile_agg(request_aggregation, IndexId::metric_points, 1);
//   if (!agg) return lumo::unexpected(agg.error());
//   eval::run_aggs({*agg}, docs, response.mutable_aggregation_results());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "emulator/query_terms.h"
#include "emulator/records.h"
#include "emulator/store_error.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::emulator {

// Default bucket count of a terms grouping and value count of a facet when the request says 0.
inline constexpr std::uint32_t kDefaultBucketCount = 10;

namespace eval {

struct MetricValue {
  std::optional<Json> value;
  std::uint64_t contributing = 0;
  std::vector<std::pair<Json, std::uint64_t>> top;
};

// How many of `docs` hold each value of `field`: most frequent first, equal counts in value order.
std::vector<std::pair<Json, std::uint64_t>> value_counts(const Docs& docs, const std::string& field);

// `parameter` is the number of top values kept by top_values.
MetricValue compute_metric(Fn function, const std::string& field, std::uint32_t parameter, const Docs& docs);

struct Agg {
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

// `depth` is the nesting level of `a`, 1 for a top-level aggregation.
lumo::expected<Agg, StoreError> compile_agg(const zemtra::v1::IndexAggregation& a, IndexId index, int depth);

void run_aggs(const std::vector<Agg>& aggs, const Docs& docs,
              google::protobuf::RepeatedPtrField<zemtra::v1::IndexAggregationResult>* out);

// The facet results the search asks for, over `docs`.
void fill_facets(const zemtra::v1::IndexSearch& search, const Docs& docs, zemtra::v1::QueryIndexResponse& resp);

}  // namespace eval
}  // namespace lumo::emulator

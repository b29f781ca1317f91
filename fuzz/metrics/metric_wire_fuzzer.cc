// Arbitrary bytes as the store's answer to a native metric query, read in place from the wire
// bytes and from protobuf's message tree: the check must refuse exactly what decoding refuses,
// with the same text, and both readings must give the same series or the same failure.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "plugin/native_query.h"
#include "zemtra/aggregation_view.h"
#include "zemtra/decode.h"

namespace {

using lumo::plugin::MetricSeries;
using lumo::plugin::NativeMetricQuery;
namespace v1 = ::zemtra::v1;

NativeMetricQuery plan(std::vector<std::string> group_by) {
  lumo::plugin::Query q;
  q.metric = "fuzz.metric";
  q.group_by = std::move(group_by);
  auto built = lumo::plugin::build_native_metric_query(q, 0, 3'600'000'000'000ULL, 60'000'000'000ULL);
  if (!built) std::abort();
  return std::move(*built);
}

std::string describe(const lumo::expected<std::vector<MetricSeries>, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const MetricSeries& s : *r) {
    for (const auto& [k, v] : s.labels) out += k + "=" + v + ",";
    for (const auto& p : s.points) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " %llu:%a", static_cast<unsigned long long>(p.time_ns), p.value);
      out += buf;
    }
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const NativeMetricQuery ungrouped = plan({});
  static const NativeMetricQuery grouped = plan({"host.name", "state"});
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Unchecked bytes: the views must merely stay inside them.
  (void)lumo::zemtra::is_plain_answer(bytes);
  for (const auto& r : lumo::zemtra::aggregation_results(bytes)) {
    for (const auto& e : r.bucket().entries()) (void)e.key_json(e.key_json_size() - 1);
    (void)r.metric().top_values(0).value_json();
  }

  auto answer = lumo::zemtra::WireMessage<v1::QueryIndexResponse>::check(bytes);
  auto tree = lumo::zemtra::decode<v1::QueryIndexResponse>(bytes);
  if (answer.has_value() != tree.has_value()) std::abort();
  if (!answer) {
    if (answer.error() != tree.error()) std::abort();
    return 0;
  }
  for (const NativeMetricQuery* q : {&ungrouped, &grouped}) {
    if (describe(lumo::plugin::read_metric_series(*q, *answer)) !=
        describe(lumo::plugin::read_metric_series(*q, *tree))) {
      std::abort();
    }
  }
  return 0;
}

// Arbitrary bytes as the store's answer to a native metric query: whatever decodes as a
// QueryIndexResponse is read as series (for an ungrouped and a grouped query) and, when it
// reads, turned into frames. Nothing may crash or hang, and an accepted answer must keep the
// promises the frames rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugin/native_query.h"

namespace {

using lumo::plugin::NativeMetricQuery;

NativeMetricQuery plan(std::vector<std::string> group_by) {
  lumo::plugin::Query q;
  q.metric = "fuzz.metric";
  q.group_by = std::move(group_by);
  auto built = lumo::plugin::build_native_metric_query(q, 0, 3'600'000'000'000ULL, 60'000'000'000ULL);
  if (!built) std::abort();
  return std::move(*built);
}

void check(const NativeMetricQuery& query, const ::zemtra::v1::QueryIndexResponse& response) {
  auto series = lumo::plugin::read_metric_series(query, response);
  if (!series) {
    if (series.error().empty()) std::abort();
    return;
  }
  if (series->size() > lumo::plugin::kMaxMetricSeries) std::abort();
  std::size_t points = 0;
  for (const auto& s : *series) {
    const auto type = s.labels.find("lumo.value.type");
    if (type == s.labels.end() || (type->second != "integer" && type->second != "double")) std::abort();
    for (std::size_t i = 1; i < s.points.size(); ++i) {
      if (s.points[i - 1].time_ns >= s.points[i].time_ns) std::abort();  // ascending, unique
    }
    points += s.points.size();
  }
  if (points > lumo::plugin::kMaxMetricPoints) std::abort();
  auto frames = lumo::plugin::metric_series_frames(*series, "fuzz.metric");
  if (frames.size() != series->size()) std::abort();
  for (const auto& f : frames) {
    if (!f.check()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const NativeMetricQuery ungrouped = plan({});
  static const NativeMetricQuery grouped = plan({"host.name", "state"});
  ::zemtra::v1::QueryIndexResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  check(ungrouped, response);
  check(grouped, response);
  return 0;
}

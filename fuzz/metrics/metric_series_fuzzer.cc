// Arbitrary bytes as the store's answer to a native metric query: whatever decodes as a
// QueryIndexResponse is read as series (for an ungrouped and a grouped query) and, when it
// reads, turned into frames. Nothing may crash or hang, and an accepted answer must keep the
// promises the frames rely on. The same bytes are read in place, as the plugin reads them: the
// check refuses exactly what decoding refuses, with the same text, and what passes reads to the
// same series or the same failure as the message tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "plugin/metric_query.h"
#include "tests/support/series_text.h"
#include "zemtra/aggregation_view.h"
#include "zemtra/decode.h"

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

// The in-place reading against the tree's.
void check_wire(const std::string& bytes, const std::vector<const NativeMetricQuery*>& queries) {
  using lumo::testing::metrics::series_text;
  // Unchecked bytes: the views must merely stay inside them.
  (void)lumo::zemtra::is_plain_answer(bytes);
  for (const auto& r : lumo::zemtra::aggregation_results(bytes)) {
    for (const auto& e : r.bucket().entries()) (void)e.key_json(e.key_json_size() - 1);
    (void)r.metric().top_values(0).value_json();
  }
  auto answer = lumo::zemtra::WireMessage<::zemtra::v1::QueryIndexResponse>::check(bytes);
  auto tree = lumo::zemtra::decode<::zemtra::v1::QueryIndexResponse>(bytes);
  if (answer.has_value() != tree.has_value()) std::abort();
  if (!answer) {
    if (answer.error() != tree.error()) std::abort();
    return;
  }
  for (const NativeMetricQuery* q : queries) {
    if (series_text(lumo::plugin::read_metric_series(*q, *answer)) !=
        series_text(lumo::plugin::read_metric_series(*q, *tree))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Answers whose text fields are not UTF-8 are refused by the parser, which says so on standard
  // error each time: lines that only slow the run down.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const NativeMetricQuery ungrouped = plan({});
  static const NativeMetricQuery grouped = plan({"host.name", "state"});
  check_wire(std::string(reinterpret_cast<const char*>(data), size), {&ungrouped, &grouped});
  ::zemtra::v1::QueryIndexResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  check(ungrouped, response);
  check(grouped, response);
  return 0;
}

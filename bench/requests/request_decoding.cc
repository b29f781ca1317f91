// The cost of reading what Grafana sends, at its worst: one query target holding an object of
// 80,000 members (about 0.9 MB, under the 1 MiB bound of one target). Every member name is
// checked against the others, so a quadratic check would take seconds here; the bound is that
// such a target is read (or refused) in under 50 ms. Prints
//   query_json_80k_members_ms: <median of 15 runs>
// and, as a reference, the same for a 1 MiB target that is refused unread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "plugin/query.h"

namespace {

double median_ms(const std::string& json, bool expect_ok) {
  std::vector<double> runs;
  for (int i = 0; i < 15; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto q = lumo::plugin::decode_query(json);
    const auto end = std::chrono::steady_clock::now();
    if (q.has_value() != expect_ok) {
      std::fprintf(stderr, "unexpected outcome: %s\n", q ? "read" : q.error().c_str());
      return -1;
    }
    runs.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  std::string wide = R"({"signal":"logs","x":{)";
  for (int i = 0; i < 80'000; ++i) wide += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
  wide += "}}";
  const double read_ms = median_ms(wide, true);
  const std::string huge = R"({"signal":"logs","pad":")" + std::string(1 << 20, 'x') + R"("})";
  const double refused_ms = median_ms(huge, false);
  std::fprintf(stderr, "request decoding: %zu-byte target of 80,000 members read in %.2f ms; "
               "a %zu-byte target refused in %.4f ms\n", wide.size(), read_ms, huge.size(),
               refused_ms);
  if (read_ms < 0) {
    std::printf("query_json_80k_members_ms: failed\n");
    return 1;
  }
  std::printf("query_json_80k_members_ms: %.2f\n", read_ms);
  return 0;
}

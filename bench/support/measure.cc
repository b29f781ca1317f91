/*
 * Parses the text of /proc afresh on each call and reduces timing samples to quantiles. No state
 * is kept between calls. A process that is gone or a missing field gives -1, and samples are
 * sorted in a copy, so the caller's order stays.
 */
#include "bench/support/measure.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace lumo::bench {

long status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer one that it begins; stol skips the blanks
    // before the number and stops at the unit.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The command name may hold spaces and parentheses; the fields after it never do.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  long long utime = -1, stime = -1;
  // A line that ends early leaves -1 in place, which the check below reports.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Four values at q 0.5 give pos 1.5, halfway between values[1] and values[2]; at q 1, hi is held
  // to the last index.
  const double pos = q * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

}  // namespace lumo::bench

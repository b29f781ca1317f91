// Figures the benchmarks read about a process and about timed samples: a plugin's memory and
// CPU time from /proc, wall time on the monotonic clock, medians and quantiles.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumo::bench {

/// \brief A "Vm..." value of /proc/<pid>/status in KiB (VmRSS, VmHWM, ...), or -1.
long status_kib(pid_t pid, const std::string& key);

/// \brief CPU time (user and system) that process `pid` has used so far in seconds, or -1.
double cpu_seconds(pid_t pid);

/// \brief Milliseconds since `start` on the monotonic clock.
double ms_since(std::chrono::steady_clock::time_point start);

/// \brief The median, and the value at fraction `q` (0..1) of the sorted values, interpolated
/// between neighbours; 0 for no values.
double median(std::vector<double> values);
double quantile(std::vector<double> values, double q);

}  // namespace lumo::bench

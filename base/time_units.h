// Time units shared by every room: Grafana's ranges are nanoseconds since the epoch, the
// store's index fields milliseconds. Metric queries round range ends up, log, trace and
// discovery paths down; both roundings live here so that no file spells out its own.
//
//   lumo::ms_floor(1'500'000);   // 1
//   lumo::ms_ceil(1'500'000);    // 2
#pragma once

#include <cstdint>

namespace lumo {

inline constexpr std::uint64_t kNsPerMs = 1'000'000;

/// \brief Whole milliseconds in `ns`, rounded down.
constexpr std::uint64_t ms_floor(std::uint64_t ns) { return ns / kNsPerMs; }

/// \brief Whole milliseconds in `ns`, rounded up.
constexpr std::uint64_t ms_ceil(std::uint64_t ns) {
  return ns / kNsPerMs + (ns % kNsPerMs != 0 ? 1 : 0);
}

}  // namespace lumo

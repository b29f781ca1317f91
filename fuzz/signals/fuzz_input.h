// What the signal fuzzers share: records are the input split at each 0x1e byte, and a broken
// expectation aborts so that libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace lumo::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::vector<std::string_view> split_records(std::string_view rest) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t at = rest.find('\x1e');
    out.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) return out;
    rest.remove_prefix(at + 1);
  }
}

}  // namespace lumo::fuzzing

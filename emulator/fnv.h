// The 64-bit FNV-1a hash the emulator uses wherever it needs a stable digest of bytes: page
// tokens, series ids and content hashes. Stable across runs and machines, which std::hash is not.
//
//   std::uint64_t digest = lumo::emulator::fnv1a_64(request.SerializeAsString());
#pragma once

#include <cstdint>
#include <string_view>

namespace lumo::emulator {

inline std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace lumo::emulator

#include "access/profiling.h"

namespace lumo::access {

bool profiling_enabled() { return false; }

ProfilePhase start_phase(const QueryContext&, std::string_view) {
  ProfilePhase p;
  p.start_ = std::chrono::steady_clock::now();
  return p;
}

void record_phase_event(ProfilePhase&, std::string_view, std::string_view) {}

void finish_phase(ProfilePhase& phase) { phase.finished_ = true; }

}  // namespace lumo::access

// The poll loop of one c-ares query, shared by the room's two resolvers: lookup_host (bounded
// and abortable) and the C library's lookups of the static executables (static_lookup.cc,
// bounded by c-ares's own time-outs). Within net/ only.
#pragma once

#include <ares.h>

#include "net/abort.h"

namespace lumo::net {

enum class AresWait {
  answered,  // `answered` turned true
  limit,     // `limit` or the abort signal's limit passed first
  failed,    // polling failed
};

/// \brief Serves the sockets and time-outs of `channel` until its query's callback sets
/// `answered`, `limit` passes, or `abort` (may be null) ends the wait.
AresWait wait_for_answer(ares_channel channel, const bool& answered, Deadline limit,
                         const AbortSignal* abort);

}  // namespace lumo::net

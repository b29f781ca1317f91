// Arrow IPC file writing for Grafana data frames.
//
// Each frame becomes one complete Arrow IPC *file*, the form Grafana's Go reader expects in
// DataResponse.frames: magic, the schema message, one record batch holding every row (none
// for a frame without rows), the end-of-stream marker, the footer repeating the schema and
// listing the batch, the footer length and the closing magic. Frame name, refId and metadata
// travel as schema metadata, field labels/config and Grafana's `tstype` as field metadata.
//
//   auto bytes = lumo::grafana::write_arrow_file(frame, "A");
//   if (!bytes) return fail("cannot encode data frame: " + bytes.error());
//
// A frame that cannot be written (fields of unequal length, text past the int32 offset range,
// a field given values of another type) yields an error, never a partial file.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "grafana/frame.h"

namespace lumo::grafana {

/// \brief The frame as an Arrow IPC file, with `frame.ref_id` as refId.
lumo::expected<std::string, std::string> write_arrow_file(const Frame& frame);

/// \brief The frame as an Arrow IPC file, with `ref_id` as refId.
lumo::expected<std::string, std::string> write_arrow_file(const Frame& frame,
                                                          std::string_view ref_id);

/// \brief Replaces `out` with the Arrow IPC file of `frame`. Reusing one `out` across frames
/// keeps its capacity; on failure `out` is left empty.
lumo::expected<void, std::string> write_arrow_file_to(std::string& out, const Frame& frame,
                                                      std::string_view ref_id);

}  // namespace lumo::grafana

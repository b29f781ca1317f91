// Frames shared by the Arrow tests: every field type, nulls, labels, config and metadata.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "grafana/frame.h"

namespace lumo::grafana::testing {

// 13 rows, so bitmaps span a partial second byte. Nulls: time rows 1 and 12, text rows 0 and 8.
inline Frame sample_frame() {
  // The quotes in the name show whether it passes through the file's metadata unchanged.
  Frame f("Sample \"frame\"");
  f.ref_id = "A";
  FrameMeta meta;
  meta.preferred_visualisation = "logs";
  meta.type = "log-lines";
  // The keys are not in sorted order, and "big" is 2^64 - 1, which does not fit a signed 64-bit
  // integer.
  meta.custom = json::Value::object({{"lumoSignal", "logs"},
                                     {"hasMore", true},
                                     {"nextPageToken", json::Array{0, 255}},
                                     {"big", std::uint64_t{18446744073709551615u}}});
  meta.notices.push_back({NoticeSeverity::warning, "More results are available.", "", 0});
  meta.notices.push_back({NoticeSeverity::error, "bad", "https://example.invalid/x", 2});
  f.meta = meta;

  auto& time = f.add_field(Field::time("timestamp", Nullable::yes));
  auto& text = f.add_field(Field::text("body", Nullable::yes));
  auto& i32 = f.add_field(Field::int32("statusCode"));
  auto& u64 = f.add_field(Field::uint64("count"));
  auto& f64 = f.add_field(Field::float64("value"));
  auto& plain = f.add_field(Field::text(""));  // empty names are allowed
  // Given out of byte order, with a quote, a two-byte UTF-8 letter and a newline, so that sorting
  // and JSON escaping both have work to do.
  f64.set_labels({{"service", "api"}, {"b\"q", "\xc3\xa9\n"}});
  f64.set_config(json::Value::object({{"unit", "ms"}, {"displayName", "Value"}}));
  for (int r = 0; r < 13; ++r) {
    // Times are nanoseconds: row 0 is 1.7e18, and row 5 comes to 1.7e18 + 5 - 3e18 =
    // -1299999999999999995.
    if (r == 1 || r == 12) {
      time.append_null();
    } else {
      // Row 5 lies before the epoch.
      time.append_time(std::int64_t{1700000000000} * 1000000 + r - (r == 5 ? 3'000'000'000'000'000'000 : 0));
    }
    if (r == 0 || r == 8) {
      text.append_null();
    } else {
      // Rows 3, 6, 9 and 12 are empty but valid, which must stay distinct from the nulls in rows 0
      // and 8.
      text.append_text(r % 3 == 0 ? "" : "line " + std::to_string(r) + " \xe2\x9c\x93");
    }
    i32.append_int32(r == 2 ? std::numeric_limits<std::int32_t>::min() : r * 7 - 20);
    u64.append_uint64(r == 3 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(r));
    // Quarters are exact in binary, so row 1 is precisely 0.25; negative zero and 1e300 test sign
    // and exponent.
    f64.append_float64(r == 4 ? -0.0 : r == 6 ? 1e300 : r / 4.0);
    plain.append_text(r == 7 ? std::string(1000, 'x') : "");
  }
  return f;
}

// Two columns that are not nullable and hold no rows, for the case where no record batch is
// written.
inline Frame empty_frame() {
  Frame f("Log volume");
  f.add_field(Field::time("Time"));
  f.add_field(Field::uint64("Log count"));
  f.fields.back().set_labels({{"level", "info"}});
  return f;
}

}  // namespace lumo::grafana::testing

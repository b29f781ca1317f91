// Decoded records into the Logs and Trace frames, and store answers into the trace search
// table and the log volume frame. The first byte picks the builder; for records the rest is
// split into records at each 0x1e byte. A frame that comes back must be writable as Arrow,
// and every JSON text field must read back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "access/retrieval.h"
#include "fuzz/signals/fuzz_input.h"
#include "grafana/arrow/writer.h"
#include "json/value.h"
#include "plugin/log_volume.h"
#include "plugin/signal_frames.h"
#include "plugin/trace_search.h"

namespace {

using lumo::fuzzing::check;

void check_frames(const lumo::expected<lumo::plugin::Frames, std::string>& frames,
                  std::initializer_list<std::string_view> json_fields) {
  if (!frames) {
    check(!frames.error().empty());
    return;
  }
  for (const auto& frame : *frames) {
    check(static_cast<bool>(frame.check()));
    check(static_cast<bool>(lumo::grafana::write_arrow_file(frame, "A")));
    for (const auto& field : frame.fields) {
      for (std::string_view name : json_fields) {
        if (field.name() != name) continue;
        for (std::size_t row = 0; row < field.size(); ++row) {
          check(static_cast<bool>(lumo::json::parse_document(field.text_at(row), 1024)));
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Answers with text fields that are not UTF-8 are refused by the parser, which says so on
  // standard error each time.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static lumo::access::RecordDecoder decoder;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      lumo::access::SignalPage<lumo::access::StoredLog> page;
      for (std::string_view r : lumo::fuzzing::split_records(rest)) {
        if (auto log = decoder.decode_log(r)) page.records.push_back(std::move(*log));
      }
      page.next_page_token = std::string(rest.substr(0, rest.size() % 5));
      check_frames(lumo::plugin::log_frames(std::move(page)), {"labels"});
      break;
    }
    case 1: {
      lumo::access::SignalPage<lumo::access::StoredSpan> page;
      std::vector<std::string_view> kept;
      for (std::string_view r : lumo::fuzzing::split_records(rest)) {
        if (auto span = decoder.decode_span(r)) {
          page.records.push_back(std::move(*span));
          kept.push_back(r);
        }
      }
      const auto frames = lumo::plugin::trace_frames(std::move(page), true);
      check_frames(frames, {"serviceTags", "tags", "logs", "references"});
      // A span's texts may be carried over from the span before it; each row must still
      // read exactly as that span framed on its own.
      if (frames && !frames->empty()) {
        for (std::size_t row = 0; row < kept.size(); ++row) {
          lumo::access::SignalPage<lumo::access::StoredSpan> alone;
          auto span = decoder.decode_span(kept[row]);
          check(static_cast<bool>(span));
          alone.records.push_back(std::move(*span));
          const auto fresh = lumo::plugin::trace_frames(std::move(alone), true);
          check(fresh && !fresh->empty());
          for (std::size_t f = 0; f < frames->front().fields.size(); ++f) {
            const auto& whole = frames->front().fields[f];
            if (whole.name() != "serviceTags" && whole.name() != "tags" &&
                whole.name() != "references") {
              continue;
            }
            check(whole.text_at(row) == fresh->front().fields[f].text_at(0));
          }
        }
      }
      break;
    }
    case 2: {
      zemtra::v1::QueryIndexResponse response;
      if (!response.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return 0;
      check_frames(lumo::plugin::trace_search_table(response, data[0] / 4), {});
      break;
    }
    case 3: {
      zemtra::v1::QueryIndexResponse response;
      if (!response.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) return 0;
      check_frames(lumo::plugin::read_log_volume(response), {});
      break;
    }
  }
  return 0;
}

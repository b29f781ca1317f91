// Records read in passing into the Logs and Trace frames, as a retrieval streams them, and
// store answers into the trace search table and the log volume frame. The first byte picks
// the builder; for records the rest is split into records at each 0x1e byte. A frame that
// comes back must be writable as Arrow, and every JSON text field must read back as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "access/retrieval.h"
#include "fuzz/signals/fuzz_input.h"
#include "grafana/arrow/writer.h"
#include "json/value.h"
#include "plugin/log_volume.h"
#include "plugin/signal_frames.h"
#include "plugin/trace_search.h"
#include "tests/support/record_frames.h"

namespace {

using lumo::fuzzing::check;

// The records that read, each from its own short-lived copy of the bytes (a retrieval frees a
// record's bytes once it is read), handed to `builder` in passing; those that do not read are
// left out. The bytes of the records handed over.
template <class Record>
std::vector<std::string_view> stream(std::string_view rest, lumo::access::RecordSink<Record>& builder) {
  static lumo::access::RecordDecoder decoder;
  std::vector<std::string_view> records;
  for (std::string_view r : lumo::fuzzing::split_records(rest)) {
    bool reads = false;
    if constexpr (std::is_same_v<Record, lumo::access::StoredLog>) {
      reads = static_cast<bool>(decoder.read_log(r));
    } else {
      reads = static_cast<bool>(decoder.read_span(r));
    }
    if (reads) records.push_back(r);
  }
  lumo::access::RecordStream<Record> stream(builder);
  stream.expect(records.size());
  for (std::string_view r : records) {
    auto bytes = std::make_unique<std::string>(r);
    check(static_cast<bool>(stream.take(decoder, *bytes)));
  }
  return records;
}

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
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      lumo::plugin::LogFrameBuilder builder;
      stream<lumo::access::StoredLog>(rest, builder);
      check_frames(std::move(builder).finish(rest.substr(0, rest.size() % 5)), {"labels"});
      break;
    }
    case 1: {
      lumo::plugin::TraceFrameBuilder builder;
      const auto spans = stream<lumo::access::StoredSpan>(rest, builder);
      const auto frames = std::move(builder).finish("", true);
      check_frames(frames, {"serviceTags", "tags", "logs", "references"});
      // A span's texts may be carried over from the span before it; each row must still
      // read exactly as that span framed on its own.
      if (frames && !frames->empty()) {
        for (std::size_t row = 0; row < spans.size(); ++row) {
          auto span = lumo::access::decode_stored_span(spans[row]);
          check(static_cast<bool>(span));
          const auto fresh = lumo::testing::frames_of(std::span<const lumo::access::StoredSpan>(&*span, 1));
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

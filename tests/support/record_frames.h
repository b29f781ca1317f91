// The Logs and Trace frames of records held side by side (RecordDecoder::decode_log and
// decode_span), built by the frame builders the way a retrieval feeds them a page it streams.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "access/record_decoder.h"
#include "base/expected.h"
#include "plugin/signal_frames.h"

namespace lumo::testing {

template <class Record>
void feed(access::RecordSink<Record>& sink, std::span<const Record> records) {
  sink.expect(records.size());
  for (const Record& record : records) sink.take(record);
}

/// The "Logs" frame of `logs`, one row per record in order.
inline lumo::expected<plugin::Frames, std::string> frames_of(
    std::span<const access::StoredLog> logs, std::string_view page_token = "") {
  plugin::LogFrameBuilder builder;
  feed(builder, logs);
  return std::move(builder).finish(page_token);
}

/// The "Trace" frame of `spans`, one row per span in order.
inline lumo::expected<plugin::Frames, std::string> frames_of(
    std::span<const access::StoredSpan> spans, std::string_view page_token = "",
    bool trace_id_given = true) {
  plugin::TraceFrameBuilder builder;
  feed(builder, spans);
  return std::move(builder).finish(page_token, trace_id_given);
}

}  // namespace lumo::testing

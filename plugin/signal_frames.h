// The "Logs" frame of a log listing and the "Trace" frame of a trace lookup.
//
// Both frames carry the same custom metadata: which signal they hold, which text fields hold
// JSON, the page token the query editor passes back for the next page, and whether a whole
// trace was asked for. JSON written into fields is compact with members in byte order.
//
//   lumo::plugin::LogFrameBuilder frame;       // records go into its columns as they are read
//   auto token = lumo::access::stream_logs(ctx, connection, start_ms, end_ms, ..., frame);
//   auto frames = std::move(frame).finish(*token);   // one frame "Logs"
//   if (!frames) return frames.error();   // "Log timestamp is outside Grafana's supported range"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/retrieval.h"
#include "base/expected.h"
#include "grafana/frame.h"
#include "json/text_buffer.h"
#include "plugin/query.h"
#include "plugin/signal_json.h"

namespace lumo::plugin {

using Frames = std::vector<grafana::Frame>;

inline constexpr std::string_view kLogTimestampRange =
    "Log timestamp is outside Grafana's supported range";
inline constexpr std::string_view kMoreResultsNotice =
    "More results are available. Use nextPageToken with the same query to request the next "
    "page.";
inline constexpr std::string_view kEventTimestampMissing = "Span event timestamp missing";
inline constexpr std::string_view kInvalidEventTimestamp = "Invalid span event timestamp";
inline constexpr std::string_view kInvalidStartTimestamp = "Invalid span start timestamp";

/// \brief An epoch millisecond count as a frame time. `valid` is false when no calendar date
/// of the years -262144 to 262143 holds it; otherwise `ns` holds the nanoseconds, or nothing
/// when a signed 64-bit nanosecond count cannot (a null entry of a nullable time field).
struct FrameInstant {
  bool valid = false;
  std::optional<std::int64_t> ns;
};
FrameInstant instant_of_ms(std::int64_t ms);

/// \brief The level name of a severity number: "trace" (1-4), "debug", "info", "warn",
/// "error", "critical" (21-24), otherwise "unknown".
std::string_view severity_level(std::int64_t severity_number);

/// \brief `+`? followed by one or more ASCII digits whose value fits 64 unsigned bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

/// \brief Metadata of the Logs and Trace frames: preferred visualisation ("logs", or "trace"
/// for the traces signal), the custom object {completeTrace, hasMore, lumoJsonFields,
/// lumoSignal, nextPageToken} and the paging notice when there is a further page.
grafana::FrameMeta signal_frame_meta(Signal signal,
                                     std::span<const std::string_view> json_fields,
                                     std::string_view page_token, bool complete_trace);

/// \brief Builds the "Logs" frame row by row from records as a retrieval reads them
/// (access::stream_logs), each record's row written straight into the frame's columns:
/// timestamp, body, severity, id, labels (JSON text), traceID, spanID, one row per record in
/// page order.
class LogFrameBuilder final : public access::RecordSink<access::StoredLog> {
 public:
  LogFrameBuilder();
  LogFrameBuilder(const LogFrameBuilder&) = delete;
  LogFrameBuilder& operator=(const LogFrameBuilder&) = delete;

  void expect(std::size_t records) override;
  void take(const access::StoredLog& log) override;
  /// \brief The frame of every record taken, or the failure of one of them.
  lumo::expected<Frames, std::string> finish(std::string_view page_token) &&;

 private:
  grafana::Frame frame_;
  grafana::Field& timestamp_;
  grafana::Field& body_;
  grafana::Field& severity_;
  grafana::Field& id_;
  grafana::Field& labels_;
  grafana::Field& trace_id_;
  grafana::Field& span_id_;
  void reserve_body(std::size_t next);

  std::size_t rows_ = 0;
  std::size_t body_bytes_ = 0;
  std::size_t body_reserved_ = 0;
  bool failed_ = false;
  LogLabelWriter label_writer_;
  json::JsonText text_;
};

/// \brief Builds the "Trace" frame row by row from spans as a retrieval reads them
/// (access::stream_trace), one row per span in page order.
class TraceFrameBuilder final : public access::RecordSink<access::StoredSpan> {
 public:
  TraceFrameBuilder();
  ~TraceFrameBuilder() override;
  TraceFrameBuilder(const TraceFrameBuilder&) = delete;
  TraceFrameBuilder& operator=(const TraceFrameBuilder&) = delete;

  void expect(std::size_t spans) override;
  void take(const access::StoredSpan& span) override;
  lumo::expected<Frames, std::string> finish(std::string_view page_token,
                                             bool trace_id_given) &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumo::plugin

// Stored telemetry records: the log and span records collectors write, decoded from the bytes
// the store returns.
//
// Every record is one JSON document, an object with members by name (any order, other names
// ignored) or an array of the member values in declared order. The decoder checks every member's
// presence and shape, refuses anything after the record, and keeps the record's JSON members
// parsed (json::JsonRef) so that the frame builders walk them without parsing again. Records
// are parsed with simdjson's DOM parser; one it refuses for a number (an integer beyond 64 bits,
// which is valid JSON) is read again on demand (json/tape_writer.h).
//
// A record is read in passing: its views point into the decoder's parser, nothing is copied,
// and it stays valid until the read after next, which is how a retrieval hands records to its
// sink. A record decoded to be held next to others takes one copy of its tape and strings.
//
//   lumo::access::RecordDecoder decoder;            // one per retrieval, reused record by record
//   auto row = decoder.read_log(bytes);             // in passing: views into the decoder,
//   if (!row) return row.error();                   // "log record: member `flags` is missing"
//   append_columns(row->record_id, row->body_text, row->attributes.find("http.status_code"));
//
//   auto log = decoder.decode_log(bytes);           // the same record, owning its storage
//   auto span = lumo::access::decode_stored_span(bytes);   // one record, a decoder of its own
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "json/tape_view.h"

namespace lumo::access {

/// \brief One stored log record. Text members and JSON members are views: into the decoder
/// for a record read in passing, else into `storage` (immutable), which copies of the record
/// share, so an owned record may be moved and copied freely and its memory goes with the last
/// copy.
struct StoredLog {
  std::uint32_t schema_version = 0;
  std::string_view signal;
  std::string_view record_id;
  std::string_view collector_id;
  std::int64_t timestamp_ms = 0;
  std::string_view timestamp_ns;
  std::string_view observed_timestamp_ns;
  std::int32_t severity_number = 0;
  std::string_view severity_text;
  std::string_view body_text;
  json::JsonRef body;
  std::string_view trace_id;
  std::string_view span_id;
  std::uint32_t flags = 0;
  json::JsonRef resource;
  json::JsonRef scope;
  json::JsonRef attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::string_view event_name;
  std::shared_ptr<const void> storage;
};

/// \brief One stored span. `events` and `links` are JSON arrays.
struct StoredSpan {
  std::uint32_t schema_version = 0;
  std::string_view signal;
  std::string_view collector_id;
  std::string_view trace_id;
  std::string_view span_id;
  std::string_view parent_span_id;
  std::string_view trace_state;
  std::string_view name;
  std::string_view kind;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string_view start_ns;
  std::string_view end_ns;
  std::uint64_t duration_ns = 0;
  json::JsonRef status;
  json::JsonRef resource;
  json::JsonRef scope;
  json::JsonRef attributes;
  json::JsonRef events;
  json::JsonRef links;
  std::uint32_t flags = 0;
  std::uint32_t dropped_attributes_count = 0;
  std::uint32_t dropped_events_count = 0;
  std::uint32_t dropped_links_count = 0;
  std::shared_ptr<const void> storage;
};

/// \brief Records nested deeper than this many levels (the record object is level 1) are
/// refused.
inline constexpr std::size_t kMaxRecordDepth = 128;

/// \brief Decodes records straight from received bytes, reusing its parsers and buffers across
/// records. Not thread-safe; one per retrieval.
class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  /// \brief A log record read in passing: an object (members by name, any order, others
  /// ignored) or an array of the 19 member values in declared order; nothing after it but
  /// white space. Its views point into the decoder's own buffers (or, for the rare record
  /// read again on demand, into `storage`) and stay valid until the second read after this
  /// one, so a caller may compare a record with the one before it. Nothing is copied.
  lumo::expected<StoredLog, std::string> read_log(std::string_view bytes);
  /// \brief A span record read in passing, as read_log; 24 members.
  lumo::expected<StoredSpan, std::string> read_span(std::string_view bytes);

  /// \brief read_log, the record then copied into storage it owns, for callers that hold
  /// records side by side.
  lumo::expected<StoredLog, std::string> decode_log(std::string_view bytes);
  /// \brief read_span, the record then copied into storage it owns.
  lumo::expected<StoredSpan, std::string> decode_span(std::string_view bytes);

 private:
  lumo::expected<StoredLog, std::string> log_record(std::string_view bytes, bool owned);
  lumo::expected<StoredSpan, std::string> span_record(std::string_view bytes, bool owned);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// \brief Decodes one log record with a decoder of its own.
lumo::expected<StoredLog, std::string> decode_stored_log(std::string_view bytes);
/// \brief Decodes one span record with a decoder of its own.
lumo::expected<StoredSpan, std::string> decode_stored_span(std::string_view bytes);

}  // namespace lumo::access

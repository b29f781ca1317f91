// Signal retrieval: the log listing and the trace lookup.
//
// A retrieval asks the log or span index for the records of a query, checks that every hit
// belongs to the tenant and bucket asked for, reads the records with BatchGet in batches of 100
// (one batch at a time), bounds the bytes read (before each batch it reserves, in the call's
// share of the answer budget, what the batch is expected to bring, and counts what it did
// bring once it is in), and decodes each record (access/record_decoder.h)
// as soon as its batch arrives. The raw bytes of a record are dropped once it is decoded.
// Retrievals stream: each record is read in passing and handed to a sink (the plugin's is its
// frame builder), so no page of records is ever held. Label keys map to index fields through
// access/dimensions.h.
//
//   using namespace lumo::access;
//   struct Bodies : RecordSink<StoredLog> {         // the plugin's sink is its frame builder
//     void take(const StoredLog& log) override { total += log.body_text.size(); }
//     std::size_t total = 0;
//   } bodies;
//   auto token = stream_logs(ctx, connection, start_ms, end_ms, "disk full", 9,
//                            {{"service.name", "checkout"}}, 100, /*page_token=*/"", bodies);
//   if (!token) return token.error().message;    // "invalid severity", "index hit has no ..."
//   more = !token->empty();                      // the store's next page token
//
//   auto query = build_log_query(start_ms, end_ms, std::nullopt, std::nullopt, labels);
//   v1::IndexQuery request = index_query(*query);  // the same filter, for other index queries
//
// Failures are `Error` values (zemtra/errors.h) carrying one message; the caller decides what
// the user sees.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/dimensions.h"
#include "access/store_calls.h"
#include "access/profiling.h"
#include "access/record_decoder.h"
#include "base/expected.h"
#include "base/utf8.h"
#include "zemtra/typed_json_query.h"

namespace lumo::access {

inline constexpr std::string_view kLogIndex = "lumo_logs_v2";
inline constexpr std::string_view kSpanIndex = "lumo_spans_v2";
inline constexpr std::uint64_t kMaxRecordLimit = 1000;
inline constexpr std::size_t kBatchSize = 100;
inline constexpr std::size_t kMaxRecordBytes = 262'144;        // 256 KiB
inline constexpr std::size_t kMaxRetrievalBytes = 33'554'432;  // 32 MiB
inline constexpr std::chrono::seconds kRetrievalTimeout{60};
/// What a page's frame holds per byte of the records read into it, counted against the answer
/// budget (base/call_memory.h) as the frame grows, batch by batch, until the call is done.
inline constexpr std::size_t kFrameBytesPerRecordByte = 2;

// Messages of the retrieval (the user sees the fixed log or trace texts instead).
inline constexpr std::string_view kInvalidLogRange = "invalid log time range";
inline constexpr std::string_view kInvalidSeverity = "invalid severity";
inline constexpr std::string_view kLabelNotIndexed = "signal label is not indexed: ";
inline constexpr std::string_view kInvalidTraceId = "invalid trace id";
inline constexpr std::string_view kTraceWithFilters =
    "open a trace ID without span filters to display the complete trace";
inline constexpr std::string_view kRecordLimit = "record limit must be 1..=1000";
inline constexpr std::string_view kPartialTrace =
    "trace exceeds the requested span limit; increase it up to 1000; partial traces are not "
    "displayed";
inline constexpr std::string_view kHitWithoutAddress = "index hit has no address";
inline constexpr std::string_view kWrongOwner = "index returned a different telemetry owner";
inline constexpr std::string_view kIncompleteBatch = "incomplete BatchGet response";
inline constexpr std::string_view kBatchIdentity = "invalid BatchGet result identity";
inline constexpr std::string_view kRecordUnreadable =
    "Zemtra could not read a selected telemetry record";
inline constexpr std::string_view kRecordSize = "invalid telemetry record size";
inline constexpr std::string_view kResponseTooLarge = "signal response exceeds 32 MiB";

using Labels = std::map<std::string, std::string>;

/// \brief `text` without Unicode white space at either end (search texts are trimmed so).
using utf8::trim_white_space;

/// \brief One sort key of an index search.
struct SortKey {
  std::string field;
  v1::SortDirection direction = v1::SORT_DIRECTION_ASCENDING;
};

/// \brief What a retrieval asks the index for: the index, one conjunction and the sort keys.
struct SignalQuery {
  std::string index;
  zemtra::CheckedPredicate filter;
  std::vector<SortKey> sort;
};

/// \brief The IndexQuery (variant search) of a SignalQuery: filter and sort, nothing else.
v1::IndexQuery index_query(const SignalQuery& query);

/// \brief The log filter over [start_ms, end_ms), optional full text, minimum severity and
/// labels, newest first (timestamp_ms, then record_id, descending).
lumo::expected<SignalQuery, Error> build_log_query(std::int64_t start_ms, std::int64_t end_ms,
                                                   std::optional<std::string_view> search,
                                                   std::optional<std::int32_t> severity,
                                                   const Labels& labels);

/// \brief The spans of one trace (the ID lower-cased), by start_ms then span_id ascending.
lumo::expected<SignalQuery, Error> build_trace_query(std::string_view trace_id,
                                                     std::optional<std::string_view> search,
                                                     const Labels& labels);

/// \brief Appends one equality predicate per label (keys ascending), or fails naming the
/// first key that is not indexed.
lumo::expected<void, Error> label_predicates(const Labels& labels,
                                             std::vector<zemtra::CheckedPredicate>& out);

/// \brief Takes a page's records one at a time, in index order, as they are read in passing
/// (RecordDecoder::read_log): a record and every view into it stay valid until the record
/// after it has been taken, so a sink may compare a record with the one before it.
template <class Record>
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  /// \brief How many records the page holds, told once before the first.
  virtual void expect(std::size_t records) { (void)records; }
  virtual void take(const Record& record) = 0;
};

/// \brief Reads records in passing and hands each to a sink. The record before the current
/// one is kept alive (a record read again on demand owns its storage), so that the sink may
/// compare the two.
template <class Record>
class RecordStream {
 public:
  explicit RecordStream(RecordSink<Record>& sink) : sink_(sink) {}
  void expect(std::size_t records) { sink_.expect(records); }
  /// \brief Reads one record and hands it over; the decoder's message when it is refused.
  lumo::expected<void, std::string> take(RecordDecoder& decoder, std::string_view bytes) {
    auto record = read(decoder, bytes);
    if (!record) return lumo::unexpected(std::move(record).error());
    sink_.take(*record);
    previous_ = std::move(*record);
    return {};
  }

 private:
  static lumo::expected<StoredLog, std::string> read(RecordDecoder& d, std::string_view bytes)
    requires std::same_as<Record, StoredLog>
  {
    return d.read_log(bytes);
  }
  static lumo::expected<StoredSpan, std::string> read(RecordDecoder& d, std::string_view bytes)
    requires std::same_as<Record, StoredSpan>
  {
    return d.read_span(bytes);
  }

  RecordSink<Record>& sink_;
  Record previous_;
};

/// \brief Time limits of a retrieval; tests shorten them.
struct RetrievalOptions {
  std::chrono::steady_clock::duration timeout = kRetrievalTimeout;
};

/// \brief One page of log records, each handed to `sink` as it is read, in index order; the
/// store's next page token (empty: no more) on success. A failure may come after records were
/// handed over. The retrieval's time-out bounds the index query and the batched reads.
lumo::expected<std::string, Error> stream_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::int64_t start_ms,
    std::int64_t end_ms, std::optional<std::string_view> search,
    std::optional<std::int32_t> severity, const Labels& labels, std::uint64_t limit,
    std::string_view page_token, RecordSink<StoredLog>& sink, const RetrievalOptions& options = {});

/// \brief Every span of one trace handed to `sink` as it is read, as stream_logs, or an error
/// when the trace needs more than `limit` spans (then before any span is read).
lumo::expected<std::string, Error> stream_trace(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view trace_id,
    std::optional<std::string_view> search, const Labels& labels, std::uint64_t limit,
    std::string_view page_token, RecordSink<StoredSpan>& sink,
    const RetrievalOptions& options = {});

/// \brief An index hit that passed the owner checks.
struct SelectedRecord {
  v1::ObjectAddress address;
  std::uint64_t version = 0;
};

/// \brief One BatchGet of up to 100 selected records: one record byte string per address,
/// in address order, whatever order the outcomes came in.
lumo::expected<std::vector<std::string>, Error> read_selected_records(
    const ObjectClient& client, std::string_view authorization,
    std::span<const SelectedRecord> batch, Deadline deadline);

}  // namespace lumo::access
